// brinehost with a terminal on its standard input: typed keys reach the board as key
// events, and the terminal keeps its mode however the host ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "tests/e2e/host_harness.h"
#include "tests/support/pseudo_terminal.h"

namespace {

using e2e::request;
using vboard::Bytes;

struct Ending {
  const char* what;
  int signal;  // 0: the board sends REQ_END
  int status;
};

class TerminalInput : public e2e::HostTest {};

TEST_F(TerminalInput, KeysReachTheBoardAndTheModeSurvivesEveryEnding) {
  const std::vector<Ending> endings = {{"REQ_END", 0, 0},
                                       {"Ctrl+C", SIGINT, 128 + SIGINT},
                                       {"SIGTERM", SIGTERM, 128 + SIGTERM},
                                       {"SIGHUP", SIGHUP, 128 + SIGHUP}};
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.what);
    PseudoTerminal terminal;
    ASSERT_GE(terminal.slave, 0);
    termios before;
    ASSERT_EQ(tcgetattr(terminal.slave, &before), 0);
    e2e::HostOptions options;
    options.words = {"blink.hex"};
    options.inputDescriptor = terminal.slave;
    startHost(options);
    ASSERT_TRUE(board().waitForPendingRead(1)) << output();

    const std::string typed = "x\x1b[15~";  // x, then F5
    ASSERT_EQ(write(terminal.master, typed.data(), typed.size()),
              static_cast<ssize_t>(typed.size()));
    std::vector<Bytes> events;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (events.size() < 4 && std::chrono::steady_clock::now() < deadline) {
      send(request(REQ_KEY));
      Bytes event = reply(4);
      ASSERT_EQ(event.size(), 4u);
      if (event != Bytes{0, 0, 0, 0}) events.push_back(event);
    }
    std::vector<Bytes> expected = {
        {0, 0, 1, 0x58}, {0, 0, 0, 0x58}, {0, 0, 1, 0x74}, {0, 0, 0, 0x74}};
    EXPECT_EQ(events, expected);

    if (ending.signal == 0) {
      send(request(REQ_END));
    } else {
      // Between polls or inside one, wherever the host happens to be.
      send(request(REQ_KEY));
      ::kill(host().pid(), ending.signal);
    }
    EXPECT_EQ(waitForExit(), ending.status) << output();
    termios after;
    ASSERT_EQ(tcgetattr(terminal.slave, &after), 0);
    EXPECT_TRUE(sameTerminalMode(before, after));
  }
}

}  // namespace

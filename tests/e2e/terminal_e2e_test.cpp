// brinehost with a terminal on its standard input: typed keys reach the board as key
// events, and the terminal keeps its mode however the host ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "tests/e2e/host_harness.h"
#include "tests/support/pseudo_terminal.h"

namespace {

using board_requests::request;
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

// The pressed keys of the events (modifiers' own events left out), with their state.
std::vector<Bytes> pressedKeys(const std::vector<Bytes>& events) {
  std::vector<Bytes> keys;
  for (const Bytes& e : events) {
    if (e[2] == 1 && (e[3] < 0x10 || e[3] > 0x12)) keys.push_back(e);
  }
  return keys;
}

class TerminalKeyMode : public e2e::HostTest {
 protected:
  // Polls keys until `count` events came; gives them.
  std::vector<Bytes> pollEvents(size_t count) {
    std::vector<Bytes> events;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (events.size() < count && std::chrono::steady_clock::now() < deadline) {
      send(request(REQ_KEY));
      Bytes event = reply(4);
      if (event.size() != 4) break;
      if (event != Bytes{0, 0, 0, 0}) events.push_back(event);
    }
    return events;
  }
  // A REQ_GETS answered with a line typed on the terminal once it edits lines again.
  Bytes typeLine(int master, int slave, const std::string& line) {
    send(request(REQ_GETS));
    EXPECT_TRUE(waitForLineEditing(slave, true, std::chrono::seconds(5)));
    std::string typed = line + "\r";
    EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    Bytes answer = reply(line.size() + 1);
    EXPECT_TRUE(waitForLineEditing(slave, false, std::chrono::seconds(5)));
    return answer;
  }
};

// Keys typed between polls wait unechoed and reach the board, the terminal's own editing,
// flow control, suspend and quit keys among them; a typed line has its echo; Ctrl+C still
// ends the host, and the terminal has its own mode back.
TEST_F(TerminalKeyMode, KeysBetweenPollsAreTheBoardsAndALineIsEchoed) {
  PseudoTerminal terminal;
  ASSERT_GE(terminal.slave, 0);
  termios before;
  ASSERT_EQ(tcgetattr(terminal.slave, &before), 0);
  e2e::HostOptions options;
  options.words = {"blink.hex"};
  options.inputDescriptor = terminal.slave;
  options.controllingTerminal = true;
  startHost(options);
  ASSERT_TRUE(board().waitForPendingRead(1)) << output();
  send(request(REQ_KEY));
  EXPECT_EQ(reply(4), (Bytes{0, 0, 0, 0}));

  // Backspace, Ctrl+U, Ctrl+S, Ctrl+Q, Ctrl+Z, Ctrl+\, Ctrl+V
  const std::string typed = "\x7f\x15\x13\x11\x1a\x1c\x16";
  ASSERT_EQ(write(terminal.master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  std::vector<Bytes> events = pollEvents(2 + 6 * 4);
  std::vector<Bytes> expected = {{0, 0, 1, 0x08},    {0x08, 0, 1, 0x55}, {0x08, 0, 1, 0x53},
                                 {0x08, 0, 1, 0x51}, {0x08, 0, 1, 0x5A}, {0x08, 0, 1, 0xDC},
                                 {0x08, 0, 1, 0x56}};
  EXPECT_EQ(pressedKeys(events), expected);
  EXPECT_EQ(events.at(2), (Bytes{0x08, 0, 1, 0x11})) << "Ctrl's own press comes first";

  EXPECT_EQ(typeLine(terminal.master, terminal.slave, "hi"), (Bytes{'h', 'i', 0}));
  const std::string z = "z";
  ASSERT_EQ(write(terminal.master, z.data(), 1), 1);
  EXPECT_EQ(pressedKeys(pollEvents(2)), (std::vector<Bytes>{{0, 0, 1, 0x5A}}));
  EXPECT_EQ(typeLine(terminal.master, terminal.slave, "ok"), (Bytes{'o', 'k', 0}));
  // The echo of the two lines, and before, between and after them nothing.
  std::string shown = readTerminalUntil(terminal.master, "ok\r\n", std::chrono::seconds(5));
  EXPECT_EQ(shown, "hi\r\nok\r\n");

  const std::string interrupt = "\x03";
  ASSERT_EQ(write(terminal.master, interrupt.data(), 1), 1);
  EXPECT_EQ(waitForExit(), 128 + SIGINT) << output();
  termios after;
  ASSERT_EQ(tcgetattr(terminal.slave, &after), 0);
  EXPECT_TRUE(sameTerminalMode(before, after));
}

}  // namespace

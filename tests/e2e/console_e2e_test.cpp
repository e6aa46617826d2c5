// The console service seen from the wire: the board's text on the host's output, lines
// from the host's standard input, and key polls without a terminal.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/e2e/host_harness.h"

namespace {

using board_requests::printRequest;
using board_requests::request;
using vboard::Bytes;

class Console : public e2e::HostTest {
 protected:
  void start(std::optional<std::string> input = std::nullopt) {
    e2e::HostOptions options;
    options.words = {"blink.hex"};
    options.standardInput = std::move(input);
    startHost(options);
    ASSERT_TRUE(board().waitForPendingRead(1)) << output();
  }
  // The reply of one REQ_GETS: exactly the text and its zero byte, nothing after.
  void expectLine(const std::string& text) {
    send(request(REQ_GETS));
    Bytes expected(text.begin(), text.end());
    expected.push_back(0);
    EXPECT_EQ(reply(expected.size()), expected);
    EXPECT_TRUE(board().waitForPendingRead(1));
    EXPECT_EQ(board().unreadBytes(1), 0u) << "more than the line and its zero byte";
  }
};

TEST_F(Console, PrintedTextReachesTheOutputUnchanged) {
  start();
  const std::string full63 = std::string(60, 'x') + "end";
  send(printRequest("50%d %s %n\n"));
  // No zero byte in bytes 1 to 63: the whole field and nothing after it.
  send(printRequest(full63));
  send(request(REQ_FLUSH));
  EXPECT_TRUE(waitForOutput("50%d %s %n\n" + full63)) << output();
  EXPECT_TRUE(board().waitForPendingRead(1));
  EXPECT_EQ(board().unreadBytes(1), 0u) << "printing is never answered";
  endRun();
  EXPECT_EQ(output(), "50%d %s %n\n" + full63);
}

// Output into a pipe is line-buffered: every finished line is out without REQ_FLUSH, so a
// host that is stopped by a signal has lost none of them.
TEST_F(Console, FinishedLinesSurviveSigterm) {
  start();
  send(printRequest("first line\nsecond "));
  send(printRequest("line\nunfinished"));
  EXPECT_TRUE(waitForOutput("first line\nsecond line\n")) << output();
  ::kill(host().pid(), SIGTERM);
  EXPECT_EQ(waitForExit(), 128 + SIGTERM);
  EXPECT_EQ(output(), "first line\nsecond line\n") << "the bytes as they were sent";
}

TEST_F(Console, LinesComeFromPipedInputWithABound) {
  const std::string line67(67, 'a');
  const std::string line100 = std::string(67, 'b') + std::string(33, 'c');
  start("\n" + line67 + "\n" + line100 + "\nlast\n");
  expectLine("");
  expectLine(line67);
  expectLine(std::string(67, 'b'));
  expectLine("last");
  // Input has ended: the board still gets the one zero byte it waits for.
  expectLine("");
  expectLine("");
  endRun();
}

TEST_F(Console, KeyPollWithoutATerminalIsFourZeroBytes) {
  for (std::optional<std::string> input :
       {std::optional<std::string>{}, std::optional<std::string>{"ab\n"}}) {
    SCOPED_TRACE(input ? "a pipe" : "/dev/null");
    start(input);
    for (int k = 0; k < 3; ++k) {
      send(request(REQ_KEY));
      EXPECT_EQ(reply(4), (Bytes{0, 0, 0, 0}));
    }
    endRun();
  }
}

TEST_F(Console, DemonstrationFirmwareUsesTheConsole) {
  startHost({"blink.hex", "one"});
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  vboard::FirmwareRun run{board(), log, vboard::DEFAULT_WAIT, {}, false};
  const vboard::StepRow steps[] = {{"wait", vboard::waitForHost},
                                   {"status", vboard::askStatus},
                                   {"arguments", vboard::printArguments},
                                   {"percent", vboard::printPercentText},
                                   {"key", vboard::pollKeyboard},
                                   {"flush", vboard::flushOutput},
                                   {"end", vboard::endRun}};
  EXPECT_TRUE(vboard::runFirmware(run, steps));
  std::fclose(log);
  EXPECT_EQ(waitForExit(), 0);
  EXPECT_EQ(output(), std::string("program name: blink\nargument 1: one\n") + vboard::PERCENT_TEXT);
}

}  // namespace

#include "service/console_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "common/board_requests.h"
#include "common/shared_state.h"
#include "link/driver_table.h"
#include "link/pipes.h"
#include "service/request_loop.h"
#include "tests/support/fake_board.h"
#include "tests/support/temp_path.h"

namespace {

using fake::Bytes;
using fake::Endpoint;

using board_requests::printRequest;

Bytes textReply(const std::string& text) {
  Bytes reply(text.begin(), text.end());
  reply.push_back(0);
  return reply;
}

std::string fileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class ConsoleService : public ::testing::Test {
 protected:
  void SetUp() override { board = &fake::installBoardWithOpenPipes(); }
  void TearDown() override { std::freopen("/dev/null", "r", stdin); }

  // Standard input read from a file holding exactly `text`: no terminal.
  void giveInput(const std::string& text) {
    std::string path = tempPath("console_input");
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_NE(std::freopen(path.c_str(), "r", stdin), nullptr);
  }

  fake::FakeBoard* board = nullptr;
};

struct PrintCase {
  const char* what;
  std::string field;  // bytes 1 to 63
  std::string printed;
};

TEST_F(ConsoleService, PrintWritesTheTextUnchangedAndSendsNothing) {
  const std::vector<PrintCase> cases = {
      {"a '%' is no format", "50%d", "50%d"},
      {"conversions that would read or write memory", "%s%n%x%%", "%s%n%x%%"},
      {"no zero in bytes 1 to 63: all 63 and nothing after", std::string(62, 'y') + "z",
       std::string(62, 'y') + "z"},
      {"empty text", "", ""},
      {"8-bit characters pass unchanged, and no line end is added", "\x82\xa0\n\t\x7f",
       "\x82\xa0\n\t\x7f"},
  };
  std::string expected;
  for (const PrintCase& c : cases) {
    board->queueRequest(printRequest(c.field));
    expected += c.printed;
  }
  board->queueRequest(board_requests::request(REQ_END));
  testing::internal::CaptureStdout();
  EXPECT_EQ(serveRequests(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
  EXPECT_TRUE(board->writes(Endpoint::Ep1Out).empty());
}

TEST_F(ConsoleService, TextWaitsInTheStreamUntilFlush) {
  std::string path = tempPath("console_output");
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(file, 0);
  dup2(file, STDOUT_FILENO);
  close(file);
  // A stream that flushes only when asked, as it is towards a pipe or file.
  char buffer[BUFSIZ];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);

  board->failWhenIdle(false);
  std::thread loop([] { serveRequests(); });
  board->queueRequest(printRequest("abc"));
  // The loop's next read has begun, so the request before it has been served.
  ASSERT_TRUE(board->waitForReadAttempts(2));
  std::string beforeFlush = fileText(path);
  board->queueRequest(board_requests::request(REQ_FLUSH));
  ASSERT_TRUE(board->waitForReadAttempts(3));
  std::string afterFlush = fileText(path);
  board->queueRequest(board_requests::request(REQ_END));
  loop.join();

  std::fflush(stdout);
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  EXPECT_EQ(beforeFlush, "");
  EXPECT_EQ(afterFlush, "abc");
  EXPECT_TRUE(board->writes(Endpoint::Ep1Out).empty());
}

struct GetsCase {
  const char* what;
  std::string input;
  std::vector<Bytes> replies;  // one per REQ_GETS
};

TEST_F(ConsoleService, GetsTableOfLines) {
  const std::string line67(67, 'a');
  const std::string line100 = std::string(67, 'b') + std::string(33, 'c');
  const std::vector<GetsCase> cases = {
      {"only Enter: the zero byte alone", "\n", {{0}}},
      {"67 characters: 68 bytes", line67 + "\n", {textReply(line67)}},
      {"68 characters are cut to 67", line67 + "x\nnext\n", {textReply(line67), textReply("next")}},
      {"100 characters: the rest of the line is dropped, not the next line",
       line100 + "\nnext\n",
       {textReply(std::string(67, 'b')), textReply("next")}},
      {"end of input: the zero byte, again and again", "", {{0}, {0}}},
      {"a last line without its line end, then the end", "last", {textReply("last"), {0}}},
      {"an empty line and a line after it", "\nsecond\n", {{0}, textReply("second")}},
      {"a zero byte in the line ends the text", std::string("ab\0cd\n", 6), {textReply("ab")}},
  };
  for (const GetsCase& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    giveInput(c.input);
    for (size_t i = 0; i < c.replies.size(); ++i)
      board->queueRequest(board_requests::request(REQ_GETS));
    board->queueRequest(board_requests::request(REQ_END));
    EXPECT_EQ(serveRequests(), 0);
    EXPECT_EQ(board->writes(Endpoint::Ep1Out), c.replies) << "each reply is one write";
  }
}

TEST_F(ConsoleService, KeyWithoutATerminalIsFourZerosAndLeavesTheInput) {
  giveInput("abc\n");
  board->queueRequest(board_requests::request(REQ_KEY));
  board->queueRequest(board_requests::request(REQ_KEY));
  board->queueRequest(board_requests::request(REQ_GETS));
  board->queueRequest(board_requests::request(REQ_END));
  EXPECT_EQ(serveRequests(), 0);
  std::vector<Bytes> expected = {{0, 0, 0, 0}, {0, 0, 0, 0}, textReply("abc")};
  EXPECT_EQ(board->writes(Endpoint::Ep1Out), expected);
}

TEST(KeyReply, LaysOutStateLowByteFirstThenKeyDownThenKey) {
  KeyEvent event{static_cast<uint16_t>(KEY_ENHANCED | KEY_SHIFT | KEY_LEFT_CTRL), 1, 0x26};
  std::array<uint8_t, KEY_REPLY_SIZE> expected = {0x18, 0x01, 0x01, 0x26};
  EXPECT_EQ(encodeKeyReply(event), expected);
}

}  // namespace

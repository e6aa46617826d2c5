/*
 * Drives serveRequests against a fake board whose reads are scripted beforehand: each test queues
 * packets or failed reads, runs the loop once or twice, then compares its return value, the number
 * of reads and what was written. The loop runs on the test's own thread, so a script has to finish
 * with REQ_END or a second failure for the call to return. The last test calls copyRequestText
 * directly and needs no board.
 */
#include "service/request_loop.h"

#include <gtest/gtest.h>

#include "common/board_requests.h"
#include "common/shared_state.h"
#include "link/driver_table.h"
#include "link/pipes.h"
#include "tests/support/fake_board.h"

namespace {

using fake::Endpoint;

class RequestLoop : public ::testing::Test {
 protected:
  void SetUp() override { board = &fake::installBoardWithOpenPipes(); }
  fake::FakeBoard* board = nullptr;
};

TEST_F(RequestLoop, EndReturnsZeroAndSendsNothing) {
  board->queueRequest(board_requests::request(REQ_END));
  // The second REQ_END stays in the queue; one read attempt shows that the loop stops at the
  // first.
  board->queueRequest(board_requests::request(REQ_END));
  EXPECT_EQ(serveRequests(), 0);
  EXPECT_EQ(board->readAttempts(), 1u);
  EXPECT_TRUE(board->writes(Endpoint::Ep1Out).empty());
}

TEST_F(RequestLoop, IgnoredCodesSendNothing) {
  for (uint8_t code : {9, 13, 14, 16, 100, 255}) board->queueRequest(board_requests::request(code));
  board->queueRequest(board_requests::request(REQ_END));
  EXPECT_EQ(serveRequests(), 0);
  // Six ignored codes plus REQ_END make seven reads, so no code ended the loop early.
  EXPECT_EQ(board->readAttempts(), 7u);
  EXPECT_TRUE(board->writes(Endpoint::Ep1Out).empty());
  EXPECT_TRUE(board->writes(Endpoint::Ep2Out).empty());
}

TEST_F(RequestLoop, TwoFailuresInARowEndAfterExactlyTwoReads) {
  board->queueFailedRead();
  board->queueFailedRead();
  // Must stay unread: a loop that went on after the second failure would reach it and return 0.
  board->queueRequest(board_requests::request(REQ_END));
  EXPECT_EQ(serveRequests(), -1);
  EXPECT_EQ(board->readAttempts(), 2u);
}

TEST_F(RequestLoop, SuccessesNeverResetTheFailureCount) {
  board->queueFailedRead();
  for (int i = 0; i < 50; ++i) board->queueRequest(board_requests::request(9));
  board->queueFailedRead();
  board->queueRequest(board_requests::request(REQ_END));
  EXPECT_EQ(serveRequests(), -1);
  // 1 failure + 50 served requests + 1 failure = 52 reads, which leaves REQ_END in the queue.
  EXPECT_EQ(board->readAttempts(), 52u);
}

TEST_F(RequestLoop, EachCallStartsWithANewCount) {
  board->queueFailedRead();
  board->queueRequest(board_requests::request(REQ_END));
  EXPECT_EQ(serveRequests(), 0);
  // A count kept from the first call would make this the second failure and give -1.
  board->queueFailedRead();
  board->queueRequest(board_requests::request(REQ_END));
  EXPECT_EQ(serveRequests(), 0);
}

TEST_F(RequestLoop, ShortTransferIsServedFromTheWholeBufferWithTheBytesBefore) {
  RequestPacket longText = board_requests::request(REQ_PRINT);
  const std::string text = "the text of the request before";
  std::copy(text.begin(), text.end(), longText.bytes.begin() + 1);
  board->queueRequest(longText);
  // Only the code arrives; its zero bytes beyond the transfer never reach the buffer.
  board->queueRequest(board_requests::request(REQ_PRINT), 1);
  board->queueRequest(board_requests::request(REQ_END));
  testing::internal::CaptureStdout();
  EXPECT_EQ(serveRequests(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), text + text);
}

TEST(RequestText, CopiesUpToTheFirstZeroOrTheFieldsEnd) {
  RequestPacket packet = board_requests::request(REQ_DOWNLOAD);
  for (size_t i = 1; i < PACKET_SIZE; ++i) packet.bytes[i] = 'x';
  std::array<char, 256> name{};
  copyRequestText(packet, DOWNLOAD_NAME_OFFSET, DOWNLOAD_NAME_LIMIT, name);
  // The terminator at bytes[10] below leaves five characters, so the field starts at byte 5; 58
  // characters then cover bytes 5 to 62.
  EXPECT_EQ(std::string(name.data()), std::string(58, 'x')) << "byte 63 never belongs to it";
  packet.bytes[10] = 0;
  copyRequestText(packet, DOWNLOAD_NAME_OFFSET, DOWNLOAD_NAME_LIMIT, name);
  EXPECT_EQ(std::string(name.data()), "xxxxx");
  std::array<char, 4> small{};
  copyRequestText(packet, DOWNLOAD_NAME_OFFSET, DOWNLOAD_NAME_LIMIT, small);
  EXPECT_EQ(std::string(small.data()), "xxx") << "never beyond the destination";
}

}  // namespace

// The status query seen from the wire: the argument block, its pending flag with and
// without -dev, and the pause after each reply.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "tests/e2e/host_harness.h"

namespace {

using e2e::request;
using vboard::Bytes;

class Status : public e2e::HostTest {
 protected:
  Bytes askStatus() {
    send(request(REQ_STATUS));
    return reply(ARG_BLOCK_SIZE);
  }
  void endRun() {
    send(request(REQ_END));
    EXPECT_EQ(waitForExit(), 0) << output();
  }
};

TEST_F(Status, TheArgumentBlockByteForByte) {
  startHost({"-dev", "blink.hex", "first-argument-21char", "second", "third", "fourth"});
  ASSERT_TRUE(board().waitForPendingRead(1)) << output();
  Bytes expected(ARG_BLOCK_SIZE, 0);
  expected[0] = 1;  // owed from the start
  std::memcpy(&expected[1], "blink", 5);
  std::memcpy(&expected[13], "first-argument-21char", 21);  // fills its field: no zero
  std::memcpy(&expected[34], "second", 6);
  std::memcpy(&expected[44], "third", 5);
  std::memcpy(&expected[54], "fourth", 6);
  EXPECT_EQ(askStatus(), expected);
  EXPECT_EQ(askStatus(), expected) << "still owed: the file is not looked at";
  endRun();
}

TEST_F(Status, WithoutDevADownloadIsOwedUntilItIsAskedFor) {
  writeFile("blink.hex", ":00000001FF\n");
  startHost({"blink.hex"});
  ASSERT_TRUE(board().waitForPendingRead(1)) << output();
  EXPECT_EQ(askStatus().at(0), 1);
  EXPECT_EQ(askStatus().at(0), 1);
  endRun();
}

TEST_F(Status, TheNextRequestIsReadNoSoonerThanTheTenthOfASecond) {
  startHost({"blink.hex"});
  ASSERT_TRUE(board().waitForPendingRead(1)) << output();
  for (int k = 0; k < 3; ++k) {
    send(request(REQ_STATUS));
    ASSERT_EQ(reply(ARG_BLOCK_SIZE).size(), ARG_BLOCK_SIZE);
    auto replied = std::chrono::steady_clock::now();
    ASSERT_TRUE(board().waitForPendingRead(1));
    auto gap = std::chrono::steady_clock::now() - replied;
    // The board sees the reply a little after the host sent it; a host that does not
    // pause reads again well within a millisecond.
    EXPECT_GE(gap, std::chrono::milliseconds(95));
  }
  endRun();
}

}  // namespace

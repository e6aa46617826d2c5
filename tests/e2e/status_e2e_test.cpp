// The status query seen from the wire: the argument block that the real command line
// gives, byte for byte.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/e2e/host_harness.h"

namespace {

using board_requests::request;
using vboard::Bytes;

class Status : public e2e::HostTest {
 protected:
  Bytes askStatus() {
    send(request(REQ_STATUS));
    return reply(ARG_BLOCK_SIZE);
  }
};

TEST_F(Status, TheArgumentBlockByteForByte) {
  startHost({"-dev", "blink.hex", "first-argument-21char", "second", "third", "fourth"});
  expectServed();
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

}  // namespace

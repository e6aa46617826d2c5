// The status query seen from the wire: the argument block, its pending flag with and
// without -dev, and the pause after each reply.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "common/wire.h"
#include "tests/e2e/host_harness.h"

namespace {

using board_requests::request;
using vboard::Bytes;

// Sixteen bytes at 0x9D000000: one data record behind its extended linear address.
constexpr const char* SMALL_PROGRAM =
    ":020000049D005D\n"
    ":10000000000102030405060708090A0B0C0D0E0F78\n"
    ":00000001FF\n";
constexpr uint32_t PROGRAM_BASE = 0x9D000000;
constexpr time_t YEAR_2021 = 1609459200;

class Status : public e2e::HostTest {
 protected:
  void setWriteTime(time_t seconds) {
    std::string path = (workDir() / "blink.hex").string();
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // A new build: new content and a last-write time of its own.
  void buildAnew(time_t seconds) {
    writeFile("blink.hex", SMALL_PROGRAM);
    setWriteTime(seconds);
  }
  void download() {
    send(board_requests::downloadRequest(PROGRAM_BASE, "blink.hex"));
    std::optional<vboard::MemoryMap> memory = board().receiveDownload();
    ASSERT_TRUE(memory) << output();
  }
  // The job records the file's time just after its last block, so a query that comes
  // sooner may still see the file as new; the next one no longer does.
  void expectSettledAtZero() {
    int asked = 0;
    while (askStatus().at(0) != 0) ASSERT_LT(++asked, 3) << "still owed after the download";
  }
  Bytes askStatus() {
    send(request(REQ_STATUS));
    return reply(ARG_BLOCK_SIZE);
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

TEST_F(Status, WithoutDevTheFlagDropsAtTheDownloadForGood) {
  buildAnew(YEAR_2021);
  startHost({"blink.hex"});
  ASSERT_TRUE(board().waitForPendingRead(1)) << output();
  EXPECT_EQ(askStatus().at(0), 1);
  EXPECT_EQ(askStatus().at(0), 1) << "owed until the board asks for it";
  download();
  EXPECT_EQ(askStatus().at(0), 0);
  buildAnew(YEAR_2021 + 10);
  EXPECT_EQ(askStatus().at(0), 0) << "without -dev the file is not watched";
  endRun();
}

TEST_F(Status, WithDevEveryNewBuildIsOwedAgain) {
  buildAnew(YEAR_2021);
  startHost({"-dev", "blink.hex"});
  ASSERT_TRUE(board().waitForPendingRead(1)) << output();
  EXPECT_EQ(askStatus().at(0), 1) << "before the first download";
  download();
  expectSettledAtZero();
  EXPECT_EQ(askStatus().at(0), 0) << "the file has not changed";

  buildAnew(YEAR_2021 + 10);
  EXPECT_EQ(askStatus().at(0), 1) << "written anew";
  EXPECT_EQ(askStatus().at(0), 1) << "owed until the board asks for it";
  download();
  expectSettledAtZero();

  std::filesystem::remove(workDir() / "blink.hex");
  EXPECT_EQ(askStatus().at(0), 0) << "removed";
  buildAnew(YEAR_2021 + 10);
  EXPECT_EQ(askStatus().at(0), 1) << "there again, though with the time seen before";
  download();
  expectSettledAtZero();

  setWriteTime(YEAR_2021 - 3600);
  EXPECT_EQ(askStatus().at(0), 1) << "an earlier time";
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

// The connection cycle seen from the wire: which device the host takes, how a run ends,
// and what the host does when the board resets or its reads fail.
#include <gtest/gtest.h>

#include "common/messages.h"
#include "common/wire.h"
#include "tests/e2e/host_harness.h"

namespace {

using board_requests::request;

class Connection : public e2e::HostTest {};

TEST_F(Connection, EndRequestEndsTheRunWithZero) {
  for (bool dev : {false, true}) {
    SCOPED_TRACE(dev ? "-dev" : "without -dev");
    std::vector<std::string> words = {"blink.hex", "one"};
    if (dev) words.insert(words.begin(), "-dev");
    unsigned importsBefore = board().importCount();
    startHost(words);
    expectServed();
    endRun();
    // One probe and one import for the four pipes; nothing was left open.
    EXPECT_EQ(board().importCount() - importsBefore, 2u);
    EXPECT_TRUE(board().waitForRelease());
    EXPECT_EQ(output(), "");
  }
}

class BoardAmongOthers : public Connection {
 protected:
  // Two devices with other ids, two with the board's ids but other product texts (one
  // of them the board's product cut short), then the board.
  std::vector<vboard::DeviceIdentity> deviceList() override {
    return {e2e::otherDevice(0xffe0, 0x3b5d, "QUAYLINK other id"),
            e2e::otherDevice(0x04d8, 0x3b5c, "QUAYLINK other vendor"),
            e2e::otherDevice(0xffe0, 0x3b5c, "SOMETHING ELSE"),
            e2e::otherDevice(0xffe0, 0x3b5c, "QUAYLIN"), vboard::DeviceIdentity{}};
  }
};

TEST_F(BoardAmongOthers, TheFirstDeviceWithTheProductTextIsServed) {
  startHost({"blink.hex"});
  expectServed();
  endRun();
  EXPECT_EQ(device(0).importCount(), 0u) << "other ids are never opened";
  EXPECT_EQ(device(1).importCount(), 0u);
  EXPECT_GE(device(2).importCount(), 1u) << "probed and passed over";
  EXPECT_GE(device(3).importCount(), 1u);
  EXPECT_EQ(device(2).unreadBytes(1) + device(3).unreadBytes(1), 0u);
  for (size_t k = 2; k <= 3; ++k) EXPECT_TRUE(device(k).waitForRelease()) << "probe left open";
}

TEST_F(Connection, PipeOpenFailureEndsWithMinusOneAndItsMessage) {
  // The board resets right after the probe: its pipes cannot be opened.
  board().unplugAfterImports(1);
  startHost({"blink.hex"});
  EXPECT_EQ(waitForExit(), 255);
  EXPECT_EQ(output(), std::string(messageText(Message::PipeOpenFailed).english));
}

TEST_F(Connection, ResetBeforeTheDownloadIsFollowedBySearchingAgain) {
  for (bool dev : {false, true}) {
    SCOPED_TRACE(dev ? "-dev" : "without -dev");
    std::vector<std::string> words = {"blink.hex"};
    if (dev) words.insert(words.begin(), "-dev");
    startHost(words);
    expectServed();
    unsigned imports = board().importCount();
    board().reset(std::chrono::milliseconds(300));
    // Back after the reset: the host has searched again and reads requests.
    ASSERT_TRUE(board().waitForImports(imports + 2)) << output();
    expectServed();
    endRun();
  }
}

TEST_F(Connection, OneFailedReadIsToleratedAndTheSecondEndsThePass) {
  for (bool requestBetween : {true, false}) {
    SCOPED_TRACE(requestBetween ? "a request between the failures" : "two failures in a row");
    startHost({"blink.hex"});
    expectServed();
    unsigned imports = board().importCount();
    ASSERT_TRUE(board().failPendingRead(1));
    // The host reads again at once, on the same connection.
    ASSERT_TRUE(board().waitForPendingRead(1));
    EXPECT_EQ(board().importCount(), imports);
    if (requestBetween) send(request(9));  // served requests do not reset the count
    ASSERT_TRUE(board().failPendingRead(1));
    // The pass is over; no download was started, so the host searches again.
    ASSERT_TRUE(board().waitForImports(imports + 2)) << output();
    expectServed();
    EXPECT_EQ(board().unreadBytes(1), 0u) << "nothing is ever sent to a failed read";
    endRun();
  }
}

}  // namespace

namespace {

// Sixteen bytes at 0x9D000000: one data record behind its extended linear address.
constexpr const char* SMALL_PROGRAM =
    ":020000049D005D\n"
    ":10000000000102030405060708090A0B0C0D0E0F78\n"
    ":00000001FF\n";
constexpr uint32_t PROGRAM_BASE = 0x9D000000;

using board_requests::downloadRequest;

class ResetAfterDownload : public Connection {
 protected:
  // Serves a download to its empty block, then resets the board.
  void downloadThenReset() {
    writeFile("blink.hex", SMALL_PROGRAM);
    expectServed();
    send(downloadRequest(PROGRAM_BASE, "blink.hex"));
    std::optional<vboard::MemoryMap> memory = vboard::receiveDownload(board());
    ASSERT_TRUE(memory) << output();
    EXPECT_EQ(memory->read(PROGRAM_BASE, 4), (vboard::Bytes{0, 1, 2, 3}));
    imports = board().importCount();
    board().reset(std::chrono::milliseconds(300));
  }
  unsigned imports = 0;
};

TEST_F(ResetAfterDownload, WithoutDevTheHostEndsWithZero) {
  startHost({"blink.hex"});
  downloadThenReset();
  EXPECT_EQ(waitForExit(), 0) << output();
  EXPECT_EQ(board().importCount(), imports) << "no new search once the download was started";
}

TEST_F(ResetAfterDownload, WithDevTheHostSearchesAgain) {
  startHost({"-dev", "blink.hex"});
  downloadThenReset();
  ASSERT_TRUE(board().waitForImports(imports + 2)) << output();
  expectServed();
  endRun();
}

}  // namespace

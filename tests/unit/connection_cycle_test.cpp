#include "startup/connection_cycle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>

#include "common/board_requests.h"
#include "common/shared_state.h"
#include "link/board_scan.h"
#include "link/driver_table.h"
#include "link/pipes.h"
#include "tests/support/fake_board.h"

namespace {

using fake::Device;

struct FindCase {
  const char* what;
  std::vector<Device> devices;
  std::optional<uint32_t> reportedCount;
  int expected;
  unsigned probeAttempts;
};

Device closed() {
  return Device{"QUAYLINK", {}, false};
}

const std::vector<FindCase> FIND_CASES = {
    {"board at instance 0", {{"QUAYLINK board"}}, {}, 0, 1},
    {"other product first, board second", {{"OTHERBOARD"}, {"QUAYLINK"}}, {}, 1, 2},
    {"exactly the product text", {{"QUAYLINK"}}, {}, 0, 1},
    {"seven characters do not match", {{"QUAYLIN"}}, {}, -1, 1},
    {"lower case does not match", {{"quaylink"}}, {}, -1, 1},
    {"count 0 and instance 0 closed: one attempt", {closed()}, 0, -1, 1},
    {"count 0 but instance 0 opens and matches", {{"QUAYLINK"}}, 0, 0, 1},
    {"one device at instance 3", {closed(), closed(), closed(), {"QUAYLINK"}}, 1, 3, 4},
    {"one device at instance 3 of another product",
     {closed(), closed(), closed(), {"OTHER"}, {"QUAYLINK"}},
     1,
     -1,
     4},
    {"count reached ends the scan", {{"A"}, {"B"}, {"QUAYLINK"}}, 2, -1, 2},
    {"reported length above 64 counts as 64", {{"QUAYLINK", 200}}, {}, 0, 1},
    {"odd reported length drops the half unit", {{"QUAYLINK", 19}}, {}, 0, 1},
    {"odd length one byte short of the text", {{"QUAYLINK", 17}}, {}, -1, 1},
    {"reported length one unit short of the text", {{"QUAYLINK", 16}}, {}, -1, 1},
    {"reported length 0: empty text", {{"QUAYLINK", 0}}, {}, -1, 1},
    {"reported length 1: empty text", {{"QUAYLINK", 1}}, {}, -1, 1},
    {"no device answers at all", {}, {}, -1, 1},
};

TEST(EmptyScanPause, ShortForASecondThenGrowingToTheLimit) {
  struct PauseCase {
    unsigned emptyScans;
    unsigned pauseMs;
  };
  // 100 scans of 10 ms cover a board's re-enumeration after a reset; the limit stays
  // below 100 ms so that a board that appears is still found within that.
  const PauseCase cases[] = {{1, 10},   {100, 10}, {101, 20},  {102, 40},
                             {103, 80}, {104, 90}, {5000, 90}, {UINT_MAX, 90}};
  for (const PauseCase& c : cases) {
    EXPECT_EQ(emptyScanPauseMs(c.emptyScans), c.pauseMs) << c.emptyScans << " empty scans";
  }
}

// The wait between empty scans: the driver's news of a device change where it offers it,
// once the short pauses are over; the pause otherwise.
uint32_t changeAnswer = MPUSB_CHANGE_TIMEOUT;
unsigned changeWaits = 0;
uint32_t changeWaitMs = 0;
uint32_t stubWaitForDeviceChange(uint32_t timeoutMs) {
  ++changeWaits;
  changeWaitMs = timeoutMs;
  return changeAnswer;
}

TEST(PauseBetweenScans, WaitsForTheDriversNewsWhereItHasAny) {
  struct WaitCase {
    const char* what;
    bool offered;
    uint32_t answer;
    bool settled;
    bool changed;  // what the pause gives
    bool waited;   // the driver was asked
    bool slept;    // the pause was slept instead
  };
  const WaitCase cases[] = {
      {"no such entry point: the pause", false, 0, true, false, false, true},
      {"a change seen: at once, and a short pace again", true, MPUSB_CHANGE_SEEN, true, true, true,
       false},
      {"no change within the wait: no pause after it", true, MPUSB_CHANGE_TIMEOUT, true, false,
       true, false},
      {"a driver that cannot tell: the pause", true, MPUSB_CHANGE_UNWATCHED, true, false, true,
       true},
      {"right after a reset: the short pause", true, MPUSB_CHANGE_SEEN, false, false, false, true},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.what);
    fake::installFakeBoard();
    usbDriver.MPUSBWaitForDeviceChange = c.offered ? stubWaitForDeviceChange : nullptr;
    changeAnswer = c.answer;
    changeWaits = 0;
    // A pause that must not be slept is long enough to show; one that is, short.
    unsigned pauseMs = c.slept ? 1 : 3000;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pauseBetweenScans(pauseMs, c.settled), c.changed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_EQ(changeWaits, c.waited ? 1u : 0u);
    if (c.waited) {
      EXPECT_EQ(changeWaitMs, CHANGE_WAIT_LIMIT_MS);
    }
  }
  usbDriver.MPUSBWaitForDeviceChange = nullptr;
}

TEST(FindBoard, TableOfScans) {
  for (const FindCase& c : FIND_CASES) {
    SCOPED_TRACE(c.what);
    fake::FakeBoard& board = fake::installFakeBoard();
    board.setDevices(c.devices, c.reportedCount);
    EXPECT_EQ(findBoard(), c.expected);
    EXPECT_EQ(board.probeOpenAttempts(), c.probeAttempts);
    EXPECT_EQ(board.openHandles(), 0u) << "every probe handle is closed";
  }
}

TEST(FindBoard, ScansAllInstancesWhenCountIsUnreachable) {
  fake::FakeBoard& board = fake::installFakeBoard();
  board.setDevices({}, 5);
  EXPECT_EQ(findBoard(), -1);
  EXPECT_EQ(board.probeOpenAttempts(), INSTANCE_LIMIT);
}

class Cycle : public ::testing::Test {
 protected:
  void SetUp() override {
    board = &fake::installFakeBoard();
    board->setDevices({{"QUAYLINK"}});
    board->failWhenIdle(true);
    devMode = 0;
    downloadPending = 1;
  }
  fake::FakeBoard* board = nullptr;
};

TEST_F(Cycle, EndRequestEndsWithZero) {
  board->queueRequest(board_requests::request(REQ_END));
  EXPECT_EQ(runPasses(), 0);
  auto opens = board->opens();
  ASSERT_EQ(opens.size(), 5u);
  EXPECT_EQ(opens[1].pipe, "\\MCHP_EP1");
  EXPECT_EQ(opens[1].direction, MP_READ);
  EXPECT_EQ(opens[2].pipe, "\\MCHP_EP1");
  EXPECT_EQ(opens[2].direction, MP_WRITE);
  EXPECT_EQ(opens[3].pipe, "\\MCHP_EP2");
  EXPECT_EQ(opens[3].direction, MP_READ);
  EXPECT_EQ(opens[4].pipe, "\\MCHP_EP2");
  EXPECT_EQ(opens[4].direction, MP_WRITE);
}

TEST_F(Cycle, EndRequestEndsWithZeroInDevMode) {
  devMode = 1;
  board->queueRequest(board_requests::request(REQ_END));
  EXPECT_EQ(runPasses(), 0);
}

TEST_F(Cycle, LostLinkWithDownloadOwedSearchesAgainAndClosesOldPipes) {
  board->queueFailedRead();
  board->queueFailedRead();
  board->queueRequest(board_requests::request(REQ_END));
  EXPECT_EQ(runPasses(), 0);
  EXPECT_EQ(board->opens().size(), 10u) << "two passes of probe and four pipes";
  EXPECT_EQ(board->closes(), 6u) << "two probes and the first pass's four pipes";
}

TEST_F(Cycle, LostLinkWithNothingOwedEndsWithZero) {
  downloadPending = 0;
  board->queueFailedRead();
  board->queueFailedRead();
  EXPECT_EQ(runPasses(), 0);
  EXPECT_EQ(board->opens().size(), 5u);
}

TEST_F(Cycle, LostLinkInDevModeSearchesAgain) {
  devMode = 1;
  downloadPending = 0;
  board->queueFailedRead();
  board->queueFailedRead();
  board->queueRequest(board_requests::request(REQ_END));
  EXPECT_EQ(runPasses(), 0);
  EXPECT_EQ(board->opens().size(), 10u);
}

TEST_F(Cycle, AnyPipeFailingToOpenEndsWithMinusOne) {
  for (int failing = 0; failing < 4; ++failing) {
    SCOPED_TRACE(failing);
    SetUp();
    devMode = 1;
    board->failPipeOpen(failing);
    testing::internal::CaptureStdout();
    EXPECT_EQ(runPasses(), -1);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("\x83\x47\x83\x93\x83\x68"), std::string::npos)
        << "the message in code page 932 outside a UTF-8 locale";
    EXPECT_EQ(board->opens().size(), 5u) << "all four are opened before any is tested";
  }
}

}  // namespace

// The paced virtual board's frames: how many packets each 1 ms frame carries and when a
// transfer completes, on a clock the test sets.
#include "vboard/bus_pacing.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using vboard::FRAME_MICROSECONDS;
using vboard::FrameSchedule;

// Packets hold 64 bytes and the count rounds up: 65 bytes take 2, 4160 take exactly 65. Zero bytes
// still cost one packet, while an exact multiple adds no empty one.
TEST(BusPacing, PacketsOfATransfer) {
  const std::pair<uint64_t, uint32_t> cases[] = {{0, 1},  {1, 1},     {64, 1},
                                                 {65, 2}, {4160, 65}, {1u << 20, 16384}};
  for (auto [bytes, packets] : cases) EXPECT_EQ(vboard::bulkPackets(bytes), packets) << bytes;
}

TEST(BusPacing, AFullImageQueuedAtOnceNeedsEightHundredSeventySixFrames) {
  // 256 pages of 65 packets, every one ready from the start: the bus alone sets the pace.
  FrameSchedule bus;
  int64_t done = 0;
  // Pages share frames: 65 packets are 3 x 19 + 8, so starting each page in a new frame would take
  // 4 x 256 = 1024 frames instead of 876.
  for (int page = 0; page < 256; ++page) done = bus.place(0, 65);
  EXPECT_EQ(done, 876 * FRAME_MICROSECONDS);
  EXPECT_EQ(bus.counts().packets, 16640u);
  EXPECT_EQ(bus.counts().busyFrames, 876u);
  EXPECT_EQ(bus.counts().fullFrames, 875u) << "16640 = 875 x 19 + 15";
}

TEST(BusPacing, AHostThatWaitsForEachPacketGetsOneAFrame) {
  FrameSchedule bus;
  int64_t now = 0;
  for (int k = 0; k < 100; ++k) {
    int64_t done = bus.place(now, 1);
    EXPECT_EQ(done, (k + 1) * FRAME_MICROSECONDS);
    // Completion falls on a frame's end, so the next packet becomes ready 30 us into the following
    // frame and completes at that one's end.
    now = done + 30;  // the next write follows the completion a little later
  }
  EXPECT_EQ(bus.counts().busyFrames, 100u);
  EXPECT_EQ(bus.counts().fullFrames, 0u);
}

struct PlaceCase {
  const char* what;
  std::vector<std::pair<int64_t, uint32_t>> transfers;  // ready at, packets
  int64_t lastDone;
  uint64_t busyFrames;
  uint64_t fullFrames;
};

TEST(BusPacing, SlotsWithinAFrame) {
  // The rows fit a first slot of readyAt x 19 / 1000, rounded down, out of slots 0 to 18. Ready at
  // 600 gives slot 11 and leaves 8, so 1 + 7 packets fit and 1 + 8 spill over; ready at 950 gives
  // slot 18, the last.
  const PlaceCase cases[] = {
      {"nineteen fit in one frame", {{0, 19}}, 1000, 1, 1},
      {"the twentieth goes to the next", {{0, 20}}, 2000, 2, 1},
      {"late in a frame only its last slots are left", {{950, 2}}, 2000, 2, 0},
      {"slots already taken are not taken again", {{0, 10}, {100, 10}}, 2000, 2, 1},
      {"a later transfer takes the slots after the earlier one's",
       {{600, 1}, {600, 7}},
       1000,
       1,
       0},
      {"and one packet more goes to the next frame", {{600, 1}, {600, 8}}, 2000, 2, 0},
      {"a frame that has passed is never gone back to", {{0, 40}, {500, 1}}, 3000, 3, 2},
      {"an idle gap leaves its frames empty", {{0, 1}, {5000, 1}}, 6000, 2, 0},
  };
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.what);
    FrameSchedule bus;
    int64_t done = 0;
    for (auto [readyAt, packets] : c.transfers) {
      int64_t placed = bus.place(readyAt, packets);
      // Equal times are allowed, since transfers that share a frame both complete at its end.
      EXPECT_GE(placed, done) << "transfers complete in the order they were placed";
      done = placed;
    }
    EXPECT_EQ(done, c.lastDone);
    EXPECT_EQ(bus.counts().busyFrames, c.busyFrames);
    EXPECT_EQ(bus.counts().fullFrames, c.fullFrames);
  }
}

}  // namespace

#include "vboard/bus_pacing.h"

#include <algorithm>

namespace vboard {

namespace {

constexpr uint64_t PACKET_BYTES = 64;

}  // namespace

uint32_t bulkPackets(uint64_t bytes) {
  return bytes == 0 ? 1 : static_cast<uint32_t>((bytes + PACKET_BYTES - 1) / PACKET_BYTES);
}

int64_t FrameSchedule::place(int64_t readyAt, uint32_t packets) {
  int64_t readyFrame = readyAt / FRAME_MICROSECONDS;
  auto readySlot =
      static_cast<uint32_t>(readyAt % FRAME_MICROSECONDS * FRAME_PACKETS / FRAME_MICROSECONDS);
  if (readyFrame > frame_) {
    frame_ = readyFrame;
    nextSlot_ = readySlot;
    carried_ = 0;
  } else if (readyFrame == frame_) {
    nextSlot_ = std::max(nextSlot_, readySlot);
  }
  // A frame already under way when the packets became ready takes them from its next
  // free slot on; one that has passed is never gone back to.
  for (uint32_t k = 0; k < packets; ++k) {
    if (nextSlot_ >= FRAME_PACKETS) {
      ++frame_;
      nextSlot_ = 0;
      carried_ = 0;
    }
    ++nextSlot_;
    ++counts_.packets;
    if (++carried_ == 1) ++counts_.busyFrames;
    if (carried_ == FRAME_PACKETS) ++counts_.fullFrames;
  }
  return (frame_ + 1) * FRAME_MICROSECONDS;
}

}  // namespace vboard

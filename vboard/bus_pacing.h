// The bulk schedule of a full-speed bus, for a virtual board that is to be no faster than
// a real one: 1 ms frames on a steady clock, at most 19 bulk packets of 64 bytes in each.
#pragma once

#include <cstdint>

namespace vboard {

constexpr uint32_t FRAME_PACKETS = 19;
constexpr int64_t FRAME_MICROSECONDS = 1000;

// What a paced device's bus has carried.
struct PaceCounts {
  uint64_t packets = 0;
  uint64_t busyFrames = 0;  // frames that carried at least one packet
  uint64_t fullFrames = 0;  // frames that carried all FRAME_PACKETS
};

// Packets of a bulk transfer of that many bytes: full ones and a short last one; a
// transfer of no bytes is one zero-length packet.
uint32_t bulkPackets(uint64_t bytes);

// The frames of one device, shared by all its endpoints. Times are microseconds since
// the clock's start.
class FrameSchedule {
 public:
  // Places a transfer's packets, ready at `readyAt`, in the earliest free slots: a frame's
  // slots are spread over its millisecond, so a packet ready late in a frame can only take
  // one of its last slots. Gives the end of the frame that carries the last packet, which
  // is when the transfer completes.
  int64_t place(int64_t readyAt, uint32_t packets);
  const PaceCounts& counts() const { return counts_; }

 private:
  int64_t frame_ = -1;     // the frame that the last packet went into
  uint32_t nextSlot_ = 0;  // the first slot of it still free
  uint32_t carried_ = 0;   // packets in it
  PaceCounts counts_;
};

}  // namespace vboard

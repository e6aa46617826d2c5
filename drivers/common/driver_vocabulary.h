// What both driver libraries mean by the same words: a handle's value, the pipe names a
// caller opens, waiting without limit, and how long a control request may take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "contracts/mpusbapi.h"

namespace drivervocabulary {

// A time-out that never runs out, as the library's callers pass it.
constexpr uint32_t WAIT_WITHOUT_LIMIT = MPUSB_INFINITE;

// How long a control request (a descriptor read, a configuration) may take: the time USB
// gives a device to complete a request with a data stage, which also leaves room for a
// USB/IP server on another machine.
constexpr uint32_t CONTROL_TIMEOUT_MS = 5000;

// A handle is a slot of a fixed table and the slot's generation, so that a handle that was
// closed, or one from an earlier use of its slot, is refused. Never 0, and never
// MPUSB_INVALID_HANDLE_VALUE: the slot part of that is all ones, beyond every table.
constexpr unsigned HANDLE_SLOT_BITS = 12;
constexpr size_t HANDLE_SLOT_LIMIT = (size_t{1} << HANDLE_SLOT_BITS) - 1;

constexpr uintptr_t encodeHandle(size_t slot, uint32_t generation) {
  return static_cast<uintptr_t>(generation) << HANDLE_SLOT_BITS | (slot + 1);
}

// The slot a handle value names, or HANDLE_SLOT_LIMIT when it names none; the caller
// checks the slot is open and encodeHandle(slot, its generation) gives the same value.
constexpr size_t handleSlot(uintptr_t value) {
  size_t part = value & HANDLE_SLOT_LIMIT;
  return part == 0 ? HANDLE_SLOT_LIMIT : part - 1;
}

// What an open names, from the pipe names the library's header gives (its board has
// endpoints 1 and 2 and no other): *endpoint is the address of the pipe in that direction
// (MP_READ on endpoint 1: 0x81), or 0 for the device itself (no name). False for a name
// that is no pipe of the board, or a direction that is neither MP_READ nor MP_WRITE.
inline bool openedEndpoint(const char* pipeName, uint32_t direction, uint8_t* endpoint) {
  *endpoint = 0;
  if (direction != MP_READ && direction != MP_WRITE) return false;
  if (pipeName == nullptr) return true;
  uint8_t in = direction == MP_READ ? 0x80 : 0x00;
  if (std::strcmp(pipeName, MPUSB_ENDPOINT1_PIPE) == 0) {
    *endpoint = in | 1;
  } else if (std::strcmp(pipeName, MPUSB_ENDPOINT2_PIPE) == 0) {
    *endpoint = in | 2;
  }
  return *endpoint != 0;
}

}  // namespace drivervocabulary

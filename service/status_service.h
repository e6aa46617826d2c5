// The status query and the watch on the hex file's last-write time.
#pragma once

#include <cstdint>
#include <mutex>

#include "common/protocol.h"

constexpr size_t WATCH_NAME_SIZE = 260;
constexpr uint32_t STATUS_PAUSE_MS = 100;

// The hex file's last-write time as last seen: low and high half of a 64-bit count of
// 100-nanosecond intervals since 1601; 0 when not seen.
struct FileTime {
  uint32_t low = 0;
  uint32_t high = 0;
};
extern FileTime hexFileTime;

// Held around each call of hexFileChanged together with the change to downloadPending
// that rests on it.
extern std::mutex watchLock;

// True when the watched file's last-write time differs from hexFileTime, which it then
// replaces; false otherwise, also when the file cannot be opened (hexFileTime cleared).
// Call with watchLock held.
bool hexFileChanged();

// REQ_STATUS: the argument block with the pending flag, then a pause of 100 ms.
void handleStatusRequest(const RequestPacket& packet);

// The watch on the hex file's last-write time, which tells -dev when to download again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

constexpr size_t WATCH_NAME_SIZE = 260;

// The hex file's last-write time as last seen: low and high half of a 64-bit count of
// 100-nanosecond intervals since 1601; 0 when not seen. hexFileChanged writes it, and the
// end of a -dev download puts back the time that the file had as the job opened it.
struct FileTime {
  uint32_t low = 0;
  uint32_t high = 0;
};
extern FileTime hexFileTime;

// Held around each call of hexFileChanged together with the change to downloadPending
// that rests on it.
extern std::mutex watchLock;

// The watched file's last-write time now; zero when it cannot be opened.
FileTime watchedFileTime();

// True when the watched file (hexBaseName with ".hex") has a last-write time other than
// hexFileTime, which it then replaces; false otherwise, also when the file cannot be
// opened (hexFileTime cleared). Call with watchLock held.
bool hexFileChanged();

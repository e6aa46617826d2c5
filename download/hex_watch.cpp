#include "download/hex_watch.h"

#include <cstdio>

#include "common/shared_state.h"
#include "platform/file_time.h"

FileTime hexFileTime;
std::mutex watchLock;

FileTime watchedFileTime() {
  // hexBaseName has at most 63 characters, so the name always fits.
  char watchedName[WATCH_NAME_SIZE];
  std::snprintf(watchedName, sizeof watchedName, "%s.hex", hexBaseName.data());
  uint64_t writeTime = 0;
  // A file whose time cannot be read counts as one that cannot be opened.
  if (!platformFileWriteTime(watchedName, &writeTime)) return FileTime{};
  return {static_cast<uint32_t>(writeTime), static_cast<uint32_t>(writeTime >> 32)};
}

bool hexFileChanged() {
  FileTime seen = watchedFileTime();
  if (seen.low == 0 && seen.high == 0) {
    hexFileTime = FileTime{};
    return false;
  }
  if (seen.low == hexFileTime.low && seen.high == hexFileTime.high) return false;
  hexFileTime = seen;
  return true;
}

#include "platform/file_time.h"

#include <windows.h>

bool platformFileWriteTime(const char* path, uint64_t* writeTime) {
  // Sharing for reading only: a file that another program holds open for writing
  // cannot be opened, so a half-written build is not offered.
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  FILETIME lastWrite;
  bool known = GetFileTime(file, nullptr, nullptr, &lastWrite) != 0;
  CloseHandle(file);
  if (!known) return false;
  *writeTime = static_cast<uint64_t>(lastWrite.dwHighDateTime) << 32 | lastWrite.dwLowDateTime;
  return true;
}

#include "platform/files.h"

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <sys/stat.h>

static_assert(FILE_OPEN_RDONLY == _O_RDONLY && FILE_OPEN_WRONLY == _O_WRONLY &&
              FILE_OPEN_RDWR == _O_RDWR && FILE_OPEN_APPEND == _O_APPEND &&
              FILE_OPEN_CREAT == _O_CREAT && FILE_OPEN_TRUNC == _O_TRUNC &&
              FILE_OPEN_BINARY == _O_BINARY);

namespace {

void ignoreInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned, uintptr_t) {}

// The C library ends the process on a descriptor that is not open unless a handler takes
// the report; the board's bad descriptor must fail with -1 instead.
void keepBadDescriptorsFromEndingTheProcess() {
  static const bool installed = [] {
    _set_invalid_parameter_handler(ignoreInvalidParameter);
    return true;
  }();
  (void)installed;
}

}  // namespace

int platformOpenFile(const char* name, int flags) {
  keepBadDescriptorsFromEndingTheProcess();
  return _open(name, flags, _S_IREAD | _S_IWRITE);
}

int platformCloseFile(int descriptor) {
  keepBadDescriptorsFromEndingTheProcess();
  return _close(descriptor);
}

int32_t platformReadFile(int descriptor, void* buffer, uint32_t length) {
  keepBadDescriptorsFromEndingTheProcess();
  return _read(descriptor, buffer, length);
}

int32_t platformWriteFile(int descriptor, const void* buffer, uint32_t length) {
  keepBadDescriptorsFromEndingTheProcess();
  return _write(descriptor, buffer, length);
}

int32_t platformSeekFile(int descriptor, int32_t offset, int32_t origin) {
  keepBadDescriptorsFromEndingTheProcess();
  return _lseek(descriptor, offset, origin);
}

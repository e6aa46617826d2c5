/*
 * Creates, appends to and cuts back a file through its descriptor, with the C runtime's calls on
 * Windows and POSIX calls elsewhere.
 */
#include "drivers/common/usb_trace_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

int traceFileCreate(const char* path) {
#ifdef _WIN32
  return _open(path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
#endif
}

size_t traceFileWrite(int file, const uint8_t* bytes, size_t count) {
  size_t done = 0;
  while (done < count) {
    // Windows' _write reports its count as an int, so a piece above INT_MAX could not be told from
    // an error; the loop asks for the rest.
    size_t piece = std::min<size_t>(count - done, INT_MAX);
#ifdef _WIN32
    int wrote = _write(file, bytes + done, static_cast<unsigned>(piece));
#else
    ssize_t wrote = ::write(file, bytes + done, piece);
#endif
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // A write that takes nothing sets no errno, yet the caller reads it after a short count.
      if (wrote == 0) errno = ENOSPC;
      return done;
    }
    done += static_cast<size_t>(wrote);
  }
  return done;
}

void traceFileTruncate(int file, uint64_t size) {
#ifdef _WIN32
  _chsize_s(file, static_cast<__int64>(size));
#else
  // A file that cannot be cut (a device, a pipe) keeps what it has.
  if (::ftruncate(file, static_cast<off_t>(size)) != 0) return;
#endif
}

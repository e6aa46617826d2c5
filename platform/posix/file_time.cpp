#include "platform/file_time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr uint64_t SECONDS_FROM_1601_TO_1970 = 11644473600ULL;
constexpr uint64_t INTERVALS_PER_SECOND = 10000000ULL;

// A read lease is refused while any process has the file open for writing, which keeps a
// half-written build from being offered. Where no lease can be had for another reason
// (not the owner, a file system without leases), the time alone decides.
bool heldOpenForWriting(int fd) {
#if defined(F_SETLEASE)
  if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  return errno == EAGAIN;
#else
  (void)fd;
  return false;
#endif
}

}  // namespace

bool platformFileWriteTime(const char* path, uint64_t* writeTime) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status;
  bool known = !heldOpenForWriting(fd) && fstat(fd, &status) == 0;
  close(fd);
  if (!known) return false;
#if defined(__APPLE__)
  const timespec& modified = status.st_mtimespec;
#else
  const timespec& modified = status.st_mtim;
#endif
  *writeTime =
      (static_cast<uint64_t>(modified.tv_sec) + SECONDS_FROM_1601_TO_1970) * INTERVALS_PER_SECOND +
      static_cast<uint64_t>(modified.tv_nsec) / 100;
  return true;
}

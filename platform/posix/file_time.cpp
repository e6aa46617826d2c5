#include "platform/file_time.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace {

constexpr uint64_t SECONDS_FROM_1601_TO_1970 = 11644473600ULL;
constexpr uint64_t INTERVALS_PER_SECOND = 10000000ULL;

#if defined(F_SETLEASE)
std::once_flag leaseSignalIgnored;

// A program that opens the file for writing while the lease is held makes the kernel
// send the lease's holder SIGIO, whose default action would end this program.
void ignoreLeaseBreakSignal() {
  std::call_once(leaseSignalIgnored, [] {
    struct sigaction current {};
    if (sigaction(SIGIO, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    sigemptyset(&ignored.sa_mask);
    sigaction(SIGIO, &ignored, nullptr);
  });
}
#endif

// A read lease is refused while any process has the file open for writing, which keeps a
// half-written build from being offered. Where no lease can be had for another reason
// (not the owner, a file system without leases), the time alone decides.
bool heldOpenForWriting(int fd) {
#if defined(F_SETLEASE)
  ignoreLeaseBreakSignal();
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
  // Not waiting for a writer if the name is a FIFO; like Windows, only a plain file opens.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat status;
  bool known = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && !heldOpenForWriting(fd);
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

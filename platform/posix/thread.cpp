#include "platform/thread.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {

void raiseOwnPriority() {
#if defined(__linux__)
  // Linux keeps a nice value per thread; lowering it needs a privilege, and a refusal
  // leaves the thread at the normal priority.
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, 0);
  if (errno == 0) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice - 1);
#endif
}

}  // namespace

bool platformStartRaisedThread(ThreadBody body, void* argument) {
  return startDetachedThread(raiseOwnPriority, body, argument);
}

void platformSleepMs(uint32_t milliseconds) {
  timespec pause{static_cast<time_t>(milliseconds / 1000),
                 static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

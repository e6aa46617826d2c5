#include "platform/thread.h"

#include <windows.h>

namespace {

void raiseOwnPriority() {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
}

}  // namespace

bool platformStartRaisedThread(ThreadBody body, void* argument) {
  return startDetachedThread(raiseOwnPriority, body, argument);
}

void platformSleepMs(uint32_t milliseconds) {
  Sleep(milliseconds);
}

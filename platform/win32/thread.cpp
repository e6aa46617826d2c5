#include "platform/thread.h"

#include <windows.h>

#include <system_error>
#include <thread>

bool platformStartRaisedThread(ThreadBody body, void* argument) {
  try {
    std::thread([body, argument] {
      SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
      body(argument);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void platformSleepMs(uint32_t milliseconds) {
  Sleep(milliseconds);
}

// Threads and pauses.
#pragma once

#include <cstdint>
#include <system_error>
#include <thread>

using ThreadBody = void (*)(void* argument);

// Starts a detached thread at a priority above normal; true when it was started.
// A refused priority is ignored: the thread runs at the normal one.
bool platformStartRaisedThread(ThreadBody body, void* argument);

// Starts a detached thread that calls prepare(), then body(argument); true when it was
// started. Each system's raised thread is this with its own way of raising the priority.
inline bool startDetachedThread(void (*prepare)(), ThreadBody body, void* argument) {
  try {
    std::thread([prepare, body, argument] {
      prepare();
      body(argument);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Pauses the calling thread.
void platformSleepMs(uint32_t milliseconds);

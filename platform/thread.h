// Threads and pauses.
#pragma once

#include <cstdint>

using ThreadBody = void (*)(void* argument);

// Starts a detached thread at a priority above normal; true when it was started.
// A refused priority is ignored: the thread runs at the normal one.
bool platformStartRaisedThread(ThreadBody body, void* argument);

// Pauses the calling thread.
void platformSleepMs(uint32_t milliseconds);

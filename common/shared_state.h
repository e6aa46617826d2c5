// Program-wide flags and pipe handles, shared by the main thread and the download job.
#pragma once

#include <atomic>
#include <cstdint>

#include "link/mpusbapi.h"

// 1 when started with -dev; set before the first pass and never changed.
extern uint8_t devMode;
// 1 while a program download is owed to the board.
extern std::atomic<uint8_t> downloadPending;

// Endpoint 1 read and write, endpoint 2 read and write; replaced at every pass.
extern std::atomic<MPUSB_HANDLE> cmdIn;
extern std::atomic<MPUSB_HANDLE> cmdOut;
extern std::atomic<MPUSB_HANDLE> bulkIn;
extern std::atomic<MPUSB_HANDLE> bulkOut;

// Counts the passes of the connection cycle; a download job sends only while the pass
// that started it is still current, so no block of an old pass reaches a new pipe.
extern std::atomic<uint32_t> passGeneration;

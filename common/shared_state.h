// Program-wide flags and records, shared by the main thread and the download job.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/protocol.h"

// 1 when started with -dev; set before the first pass and never changed.
extern uint8_t devMode;
// 1 while a program download is owed to the board.
extern std::atomic<uint8_t> downloadPending;

// Counts the passes of the connection cycle; a download job sends only while the pass
// that started it is still current, so no block of an old pass reaches a new pipe.
extern std::atomic<uint32_t> passGeneration;

constexpr size_t TRANSFER_NAME_SIZE = 256;
// File name of the last REQ_DOWNLOAD or REQ_SVF, with its terminating zero.
extern std::array<char, TRANSFER_NAME_SIZE> transferName;

constexpr size_t HEX_BASE_NAME_SIZE = 64;
// The hex file's name without its extension, at most 63 characters; set at start.
extern std::array<char, HEX_BASE_NAME_SIZE> hexBaseName;
// Built once at start; REQ_STATUS sets its pendingFlag before every sending.
extern ArgBlock argBlock;

// The scan for the board among the devices that answer to its selector.
#pragma once

#include <cstdint>
#include <span>

#include "contracts/mpusbapi.h"

constexpr const char* BOARD_PRODUCT = "QUAYLINK";
constexpr unsigned INSTANCE_LIMIT = 127;
constexpr unsigned DESCRIPTOR_BUFFER_SIZE = 64;

// What the driver tells of the board that the last findBoard found, where it describes
// boards and the narrative wants it; all zero otherwise.
extern MPUSB_BOARD_RECORD foundBoard;

// The instance number of the board (0 to 126), or -1 when this scan found none.
// Leaves no handle open.
int findBoard();

// How long a wait for a device change lasts at most: the status line of the wait counts
// seconds, and a change that the driver missed is found by the scan that follows.
constexpr uint32_t CHANGE_WAIT_LIMIT_MS = 1000;

// The wait after a scan that found no board: `pauseMs`, or once `settled` (the short
// pauses that follow a reset are over) a wait for the driver's news of a device change,
// where the driver tells of them. True when a device came or went: a board may be
// coming up, and the next scans come at the short pace again.
bool pauseBetweenScans(unsigned pauseMs, bool settled);

// Every device that answers to the board's selector, into `records`; gives how many there
// are (more than fit, when some were left out). Without the driver's own listing, the
// instances that open are described through the eleven entry points alone.
uint32_t listBoards(std::span<MPUSB_BOARD_RECORD> records);

// True when a product text is the board's: it begins with BOARD_PRODUCT.
bool isBoardProductText(const char* text);

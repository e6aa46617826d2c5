// The scan for the board among the devices that answer to its selector.
#pragma once

#include <cstdint>
#include <span>

#include "link/mpusbapi.h"

constexpr const char* BOARD_PRODUCT = "QUAYLINK";
constexpr unsigned INSTANCE_LIMIT = 127;
constexpr unsigned DESCRIPTOR_BUFFER_SIZE = 64;

// What the driver tells of the board that the last findBoard found, where it describes
// boards and the narrative wants it; all zero otherwise.
extern MPUSB_BOARD_RECORD foundBoard;

// The instance number of the board (0 to 126), or -1 when this scan found none.
// Leaves no handle open.
int findBoard();

// Every device that answers to the board's selector, into `records`; gives how many there
// are (more than fit, when some were left out). Without the driver's own listing, the
// instances that open are described through the eleven entry points alone.
uint32_t listBoards(std::span<MPUSB_BOARD_RECORD> records);

// True when a product text is the board's: it begins with BOARD_PRODUCT.
bool isBoardProductText(const char* text);

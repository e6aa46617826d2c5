// The scan for the board among the devices that answer to its selector.
#pragma once

constexpr const char* BOARD_PRODUCT = "QUAYLINK";
constexpr unsigned INSTANCE_LIMIT = 127;
constexpr unsigned DESCRIPTOR_BUFFER_SIZE = 64;

// The instance number of the board (0 to 126), or -1 when this scan found none.
// Leaves no handle open.
int findBoard();

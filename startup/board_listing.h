// brinehost --list: every board that the driver library can see, one line each.
#pragma once

#include <cstddef>
#include <span>

#include "contracts/mpusbapi.h"

// Where a board is, as its record tells: "port 1-2.3", "busid 1-1 on 127.0.0.1:3240", or
// "" where the driver does not tell.
void describePlace(const MPUSB_BOARD_RECORD& record, std::span<char> text);

// The driver library's name for a person: "the USB/IP driver at 127.0.0.1:3240", "the
// libusb driver", or the library's file name where the driver does not tell.
void describeDriver(std::span<char> text);

// Loads the driver library and prints the boards on standard output; gives the exit
// status: 0 when one of them can be used, 1 when none can.
int printBoardList();

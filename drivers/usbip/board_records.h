// The records of the optional entry points: every board that a server lists, with its
// texts read over an import, and the board of an open handle.
#pragma once

#include <cstdint>

#include "contracts/mpusbapi.h"
#include "drivers/common/device_selector.h"
#include "drivers/usbip/transfer_engine.h"

namespace usbip {

// Lists every board of the server that answers to the selector, chosen or not, into up to
// `capacity` records; gives how many there are.
uint32_t listBoardRecords(const DeviceSelector& selector, MPUSB_BOARD_RECORD* records,
                          uint32_t capacity);

// The record of the board that the handle belongs to; false for a handle that is not open.
bool describeHandle(HandleValue handle, MPUSB_BOARD_RECORD* record);

}  // namespace usbip

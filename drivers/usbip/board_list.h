// Which boards the driver counts and opens: the server's devices that answer to the
// selector and to MPUSBAPI_DEVICE, with the boards this driver holds imported kept in
// their places. A server may leave a device out of its list while it is imported (the
// kernel's usbipd does), so a held board is never looked up in a fresh list.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "contracts/usbip_wire.h"
#include "drivers/common/device_choice.h"
#include "drivers/common/device_selector.h"

namespace usbip {

// The boards, in the server's order, held ones where they were listed when imported.
std::vector<DeviceRecord> boardList(const DeviceSelector& selector);
// The same for a choice of the caller's: DeviceChoice{} lists every board.
std::vector<DeviceRecord> boardList(const DeviceSelector& selector, const DeviceChoice& choice);

// Reads MPUSBAPI_DEVICE; false, with the mistake noted, when this driver cannot choose by it.
bool readBoardChoice(DeviceChoice* choice);

// The held board of that instance number, if this driver holds one there.
std::optional<DeviceRecord> heldBoard(const DeviceSelector& selector, uint32_t instance);

}  // namespace usbip

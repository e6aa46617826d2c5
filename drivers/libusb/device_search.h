// Finding and listing the boards on this machine's buses that answer to a selector and
// to MPUSBAPI_DEVICE.
#pragma once

#include <libusb.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/thread_safety.h"
#include "drivers/common/device_selector.h"
#include "drivers/libusb/device_table.h"
#include "drivers/libusb/pipe_transfers.h"
#include "contracts/mpusbapi.h"

namespace libusbdriver {

// The instance-th device (counted from 0) that answers to the selector and to
// MPUSBAPI_DEVICE; counts them all when instance is out of reach. *list is the device
// list to free, or nullptr.
libusb_device* findInstance(const DeviceSelector& selector, uint32_t instance, uint32_t* count,
                            libusb_device*** list) REQUIRES(tableLock);
// Lists every device that answers to the selector into records; their count.
uint32_t listDevices(const DeviceSelector& selector, MPUSB_BOARD_RECORD* records, uint32_t capacity)
    REQUIRES(tableLock);
// The product and serial texts of an open device, where it has them.
void describeOpen(libusb_device_handle* handle, MPUSB_BOARD_RECORD* record);

}  // namespace libusbdriver

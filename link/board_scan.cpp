#include "link/board_scan.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "link/driver_table.h"
#include "platform/thread.h"

namespace {

// Turns a string descriptor in place into 8-bit text: the low byte of each UTF-16LE code
// unit after the length and type bytes, then a terminating zero.
// A character above 255 turns into its low byte.
void descriptorToText(std::array<uint8_t, DESCRIPTOR_BUFFER_SIZE>& buffer, uint32_t length) {
  int units = (static_cast<int>(std::min(length, uint32_t{DESCRIPTOR_BUFFER_SIZE})) - 2) / 2;
  size_t textLength = units > 0 ? static_cast<size_t>(units) : 0;
  for (size_t k = 0; k < textLength; ++k) buffer[k] = buffer[2 + 2 * k];
  buffer[textLength] = 0;
}

bool isBoardProduct(MPUSB_HANDLE probe) {
  std::array<uint8_t, DESCRIPTOR_BUFFER_SIZE> buffer{};
  uint32_t length = 0;
  usbDriver.MPUSBGetStringDescriptor(probe, 2, 0, buffer.data(), DESCRIPTOR_BUFFER_SIZE, &length);
  descriptorToText(buffer, length);
  return std::strncmp(reinterpret_cast<const char*>(buffer.data()), BOARD_PRODUCT, 8) == 0;
}

}  // namespace

int findBoard() {
  uint32_t count = usbDriver.MPUSBGetDeviceCount(MPUSB_BOARD_SELECTOR);
  uint32_t opened = 0;
  for (uint32_t instance = 0; instance < INSTANCE_LIMIT; ++instance) {
    MPUSB_HANDLE probe = usbDriver.MPUSBOpen(instance, MPUSB_BOARD_SELECTOR, nullptr, MP_READ, 0);
    if (probe != MPUSB_INVALID_HANDLE_VALUE) {
      ++opened;
      bool match = isBoardProduct(probe);
      usbDriver.MPUSBClose(probe);
      if (match) return static_cast<int>(instance);
    }
    if (opened == count) return -1;
  }
  return -1;
}

bool pauseBetweenScans(unsigned pauseMs, bool settled) {
  if (settled && usbDriver.MPUSBWaitForDeviceChange != nullptr) {
    uint32_t change = usbDriver.MPUSBWaitForDeviceChange(CHANGE_WAIT_LIMIT_MS);
    if (change == MPUSB_CHANGE_SEEN) return true;
    if (change == MPUSB_CHANGE_TIMEOUT) return false;
  }
  platformSleepMs(pauseMs);
  return false;
}

#include "link/board_scan.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "common/narration.h"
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

// String descriptor `index` as 8-bit text in `buffer`.
void readText(MPUSB_HANDLE probe, uint8_t index,
              std::array<uint8_t, DESCRIPTOR_BUFFER_SIZE>& buffer) {
  uint32_t length = 0;
  usbDriver.MPUSBGetStringDescriptor(probe, index, 0, buffer.data(), DESCRIPTOR_BUFFER_SIZE,
                                     &length);
  descriptorToText(buffer, length);
}

bool isBoardProduct(MPUSB_HANDLE probe) {
  std::array<uint8_t, DESCRIPTOR_BUFFER_SIZE> buffer{};
  readText(probe, 2, buffer);
  return isBoardProductText(reinterpret_cast<const char*>(buffer.data()));
}

void noteFound(MPUSB_HANDLE probe) {
  foundBoard = MPUSB_BOARD_RECORD{};
  if (usbDriver.MPUSBDescribeHandle != nullptr && verbosity >= Verbosity::Events) {
    usbDriver.MPUSBDescribeHandle(probe, &foundBoard);
  }
}

constexpr size_t DEVICE_DESCRIPTOR_SIZE = 18;
constexpr size_t SERIAL_INDEX_AT = 16;

template <size_t N>
void copyText(char (&field)[N], const std::array<uint8_t, DESCRIPTOR_BUFFER_SIZE>& text) {
  std::snprintf(field, N, "%s", reinterpret_cast<const char*>(text.data()));
}

// A record from what the eleven entry points tell of an open instance: its product text,
// as the scan reads it, and its serial number text; the place stays unknown.
MPUSB_BOARD_RECORD recordOf(MPUSB_HANDLE probe, uint32_t instance) {
  MPUSB_BOARD_RECORD record{};
  record.instance = instance;
  std::array<uint8_t, DESCRIPTOR_BUFFER_SIZE> buffer{};
  readText(probe, 2, buffer);
  copyText(record.product, buffer);
  std::array<uint8_t, DEVICE_DESCRIPTOR_SIZE> device{};
  uint32_t length = 0;
  usbDriver.MPUSBGetDeviceDescriptor(probe, device.data(), DEVICE_DESCRIPTOR_SIZE, &length);
  if (length == DEVICE_DESCRIPTOR_SIZE) {
    record.vendorId = static_cast<uint16_t>(device[8] | device[9] << 8);
    record.productId = static_cast<uint16_t>(device[10] | device[11] << 8);
    if (device[SERIAL_INDEX_AT] != 0) {
      buffer.fill(0);
      readText(probe, device[SERIAL_INDEX_AT], buffer);
      copyText(record.serial, buffer);
    }
  }
  return record;
}

// The listing of a driver that has none of its own: the instances that open, as the
// scan probes them.
uint32_t listThroughScan(std::span<MPUSB_BOARD_RECORD> records) {
  uint32_t count = usbDriver.MPUSBGetDeviceCount(MPUSB_BOARD_SELECTOR);
  uint32_t opened = 0;
  for (uint32_t instance = 0; instance < INSTANCE_LIMIT && opened < count; ++instance) {
    MPUSB_HANDLE probe = usbDriver.MPUSBOpen(instance, MPUSB_BOARD_SELECTOR, nullptr, MP_READ, 0);
    if (probe == MPUSB_INVALID_HANDLE_VALUE) continue;
    if (opened < records.size()) records[opened] = recordOf(probe, instance);
    ++opened;
    usbDriver.MPUSBClose(probe);
  }
  return opened;
}

}  // namespace

MPUSB_BOARD_RECORD foundBoard{};

bool isBoardProductText(const char* text) {
  return std::strncmp(text, BOARD_PRODUCT, 8) == 0;
}

uint32_t listBoards(std::span<MPUSB_BOARD_RECORD> records) {
  if (usbDriver.MPUSBListBoards == nullptr) return listThroughScan(records);
  return usbDriver.MPUSBListBoards(MPUSB_BOARD_SELECTOR, records.data(),
                                   static_cast<uint32_t>(records.size()));
}

int findBoard() {
  uint32_t count = usbDriver.MPUSBGetDeviceCount(MPUSB_BOARD_SELECTOR);
  uint32_t opened = 0;
  for (uint32_t instance = 0; instance < INSTANCE_LIMIT; ++instance) {
    MPUSB_HANDLE probe = usbDriver.MPUSBOpen(instance, MPUSB_BOARD_SELECTOR, nullptr, MP_READ, 0);
    if (probe != MPUSB_INVALID_HANDLE_VALUE) {
      ++opened;
      bool match = isBoardProduct(probe);
      if (match) noteFound(probe);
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

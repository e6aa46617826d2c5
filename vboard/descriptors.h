// The standard descriptors of a virtual board: one configuration, one vendor-class
// interface, bulk endpoints 0x01, 0x81, 0x02 and 0x82 of 64 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vboard/virtual_board.h"

namespace vboard {

constexpr uint8_t CONFIGURATION_VALUE = 1;
constexpr uint16_t LANGUAGE_US_ENGLISH = 0x0409;
constexpr uint16_t DEVICE_RELEASE = 0x0100;
constexpr uint8_t VENDOR_CLASS = 0xff;
constexpr uint8_t BULK_ENDPOINT_ADDRESSES[] = {0x01, 0x81, 0x02, 0x82};

Bytes deviceDescriptor(const DeviceIdentity& identity);
Bytes configurationDescriptor();
// String 0 is the language list, 1 to 3 manufacturer, product and serial number;
// nothing for any other index.
std::optional<Bytes> stringDescriptor(const DeviceIdentity& identity, uint8_t index);

}  // namespace vboard

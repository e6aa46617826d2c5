#include "vboard/descriptors.h"

#include <algorithm>

#include "common/wire.h"

namespace vboard {

namespace {

constexpr size_t DEVICE_DESCRIPTOR_SIZE = 18;
constexpr size_t CONFIGURATION_HEADER_SIZE = 9;
constexpr size_t INTERFACE_DESCRIPTOR_SIZE = 9;
constexpr size_t ENDPOINT_DESCRIPTOR_SIZE = 7;
constexpr uint8_t BULK_ATTRIBUTES = 0x02;
// The length byte of a string descriptor bounds its text to 126 UTF-16 units.
constexpr size_t STRING_TEXT_LIMIT = 126;

}  // namespace

Bytes deviceDescriptor(const DeviceIdentity& identity) {
  Bytes d(DEVICE_DESCRIPTOR_SIZE);
  d[0] = DEVICE_DESCRIPTOR_SIZE;
  d[1] = 1;
  putLe16(&d[2], 0x0200);  // USB 2.0, running at full speed
  d[4] = 0;                // class given by the interface
  d[5] = 0;
  d[6] = 0;
  d[7] = BULK_PACKET_SIZE;  // endpoint 0
  putLe16(&d[8], identity.vendorId);
  putLe16(&d[10], identity.productId);
  putLe16(&d[12], DEVICE_RELEASE);
  d[14] = 1;
  d[15] = 2;
  d[16] = 3;
  d[17] = 1;
  return d;
}

Bytes configurationDescriptor() {
  constexpr size_t endpointCount = std::size(BULK_ENDPOINT_ADDRESSES);
  constexpr size_t total = CONFIGURATION_HEADER_SIZE + INTERFACE_DESCRIPTOR_SIZE +
                           endpointCount * ENDPOINT_DESCRIPTOR_SIZE;
  Bytes d;
  d.reserve(total);
  uint8_t header[CONFIGURATION_HEADER_SIZE] = {CONFIGURATION_HEADER_SIZE, 2, 0,    0, 1,
                                               CONFIGURATION_VALUE,       0, 0x80, 50};
  putLe16(&header[2], static_cast<uint16_t>(total));
  d.insert(d.end(), std::begin(header), std::end(header));
  uint8_t interface[INTERFACE_DESCRIPTOR_SIZE] = {INTERFACE_DESCRIPTOR_SIZE,
                                                  4,
                                                  0,
                                                  0,
                                                  static_cast<uint8_t>(endpointCount),
                                                  VENDOR_CLASS,
                                                  0,
                                                  0,
                                                  0};
  d.insert(d.end(), std::begin(interface), std::end(interface));
  for (uint8_t address : BULK_ENDPOINT_ADDRESSES) {
    uint8_t endpoint[ENDPOINT_DESCRIPTOR_SIZE] = {
        ENDPOINT_DESCRIPTOR_SIZE, 5, address, BULK_ATTRIBUTES, 0, 0, 0};
    putLe16(&endpoint[4], BULK_PACKET_SIZE);
    d.insert(d.end(), std::begin(endpoint), std::end(endpoint));
  }
  return d;
}

std::optional<Bytes> stringDescriptor(const DeviceIdentity& identity, uint8_t index) {
  if (index == 0) return Bytes{4, 3, LANGUAGE_US_ENGLISH & 0xff, LANGUAGE_US_ENGLISH >> 8};
  const std::string* text = nullptr;
  if (index == 1) text = &identity.manufacturer;
  if (index == 2) text = &identity.product;
  if (index == 3) text = &identity.serialNumber;
  if (text == nullptr) return std::nullopt;
  size_t units = std::min(text->size(), STRING_TEXT_LIMIT);
  Bytes d(2 + 2 * units);
  d[0] = static_cast<uint8_t>(d.size());
  d[1] = 3;
  for (size_t k = 0; k < units; ++k) d[2 + 2 * k] = static_cast<uint8_t>((*text)[k]);
  return d;
}

}  // namespace vboard

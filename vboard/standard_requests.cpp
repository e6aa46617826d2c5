#include "vboard/standard_requests.h"

#include <algorithm>
#include <iterator>

#include "contracts/usbip_wire.h"
#include "vboard/descriptors.h"

namespace vboard {

namespace {

bool answerGetDescriptor(const DeviceIdentity& identity, const usbip::SetupPacket& setup,
                         Bytes& reply) {
  uint8_t type = static_cast<uint8_t>(setup.value >> 8);
  uint8_t index = static_cast<uint8_t>(setup.value);
  if (type == usbip::DESCRIPTOR_DEVICE) {
    reply = deviceDescriptor(identity);
  } else if (type == usbip::DESCRIPTOR_CONFIGURATION && index == 0) {
    reply = configurationDescriptor();
  } else if (type == usbip::DESCRIPTOR_STRING) {
    std::optional<Bytes> text = stringDescriptor(identity, index);
    if (!text) return false;
    reply = *text;
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool answerStandardRequest(const DeviceIdentity& identity, const std::array<uint8_t, 8>& packet,
                           std::atomic<uint8_t>& configuration, Bytes& reply) {
  usbip::SetupPacket setup = usbip::decodeSetup(packet);
  uint8_t recipient = setup.requestType & 0x1f;
  bool toHost = (setup.requestType & usbip::REQUEST_TYPE_DEVICE_TO_HOST) != 0;
  if ((setup.requestType & 0x60) != 0) return false;  // standard requests only
  switch (setup.request) {
    case usbip::REQUEST_GET_DESCRIPTOR:
      if (!toHost || !answerGetDescriptor(identity, setup, reply)) return false;
      break;
    case usbip::REQUEST_GET_STATUS:
      if (!toHost) return false;
      reply = {0, 0};
      break;
    case usbip::REQUEST_CLEAR_FEATURE:
      if (recipient == 2) {
        uint8_t address = static_cast<uint8_t>(setup.index);
        if (std::find(std::begin(BULK_ENDPOINT_ADDRESSES), std::end(BULK_ENDPOINT_ADDRESSES),
                      address) == std::end(BULK_ENDPOINT_ADDRESSES)) {
          return false;
        }
      }
      break;
    case usbip::REQUEST_SET_CONFIGURATION:
      if (setup.value > CONFIGURATION_VALUE) return false;
      configuration = static_cast<uint8_t>(setup.value);
      break;
    case usbip::REQUEST_SET_INTERFACE:
      if (setup.index != 0 || setup.value != 0) return false;
      break;
    default:
      return false;
  }
  if (reply.size() > setup.length) reply.resize(setup.length);
  return true;
}

}  // namespace vboard

// A USB/IP server's replies as the tests script them: one board's device list and
// import, and the answer to a submitted transfer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/wire.h"
#include "contracts/usbip_wire.h"

namespace server_replies {

// The board as a server lists it: bus id 1-1, ffe0:3b5c, one configuration.
inline usbip::DeviceRecord boardRecord() {
  usbip::DeviceRecord device;
  device.path = "/sys/devices/scripted/1-1";
  device.busid = "1-1";
  device.busnum = 1;
  device.devnum = 1;
  device.idVendor = 0xFFE0;
  device.idProduct = 0x3B5C;
  device.configurationValue = 1;
  device.numConfigurations = 1;
  device.numInterfaces = 1;
  return device;
}

// OP_REP_DEVLIST with those devices, each with one vendor-class interface.
inline std::vector<uint8_t> deviceListReply(const std::vector<usbip::DeviceRecord>& devices) {
  constexpr size_t ENTRY_SIZE = usbip::DEVICE_RECORD_SIZE + usbip::INTERFACE_RECORD_SIZE;
  std::vector<uint8_t> reply(usbip::OP_HEADER_SIZE + 4 + devices.size() * ENTRY_SIZE);
  usbip::putOpHeader(reply.data(), {usbip::PROTOCOL_VERSION, usbip::OP_REP_DEVLIST, 0});
  putBe32(reply.data() + usbip::OP_HEADER_SIZE, static_cast<uint32_t>(devices.size()));
  uint8_t* entry = reply.data() + usbip::OP_HEADER_SIZE + 4;
  for (const usbip::DeviceRecord& device : devices) {
    usbip::putDeviceRecord(entry, device);
    entry[usbip::DEVICE_RECORD_SIZE] = 0xFF;
    entry += ENTRY_SIZE;
  }
  return reply;
}

inline std::vector<uint8_t> deviceListReply(const usbip::DeviceRecord& device) {
  return deviceListReply(std::vector<usbip::DeviceRecord>{device});
}

// OP_REP_IMPORT of the device.
inline std::vector<uint8_t> importReply(const usbip::DeviceRecord& device) {
  std::vector<uint8_t> reply(usbip::OP_HEADER_SIZE + usbip::DEVICE_RECORD_SIZE);
  usbip::putOpHeader(reply.data(), {usbip::PROTOCOL_VERSION, usbip::OP_REP_IMPORT, 0});
  usbip::putDeviceRecord(reply.data() + usbip::OP_HEADER_SIZE, device);
  return reply;
}

// RET_SUBMIT of a successful transfer, with its IN data.
inline std::vector<uint8_t> returnSubmit(uint32_t seqnum, const std::vector<uint8_t>& data) {
  usbip::CommandHeader header;
  header.command = usbip::RET_SUBMIT;
  header.seqnum = seqnum;
  header.word[usbip::RET_ACTUAL_LENGTH] = static_cast<uint32_t>(data.size());
  // Sized once: GCC 12 at -O2 takes a growing insert here for an overflow.
  std::vector<uint8_t> message(usbip::COMMAND_HEADER_SIZE + data.size());
  usbip::putCommandHeader(message.data(), header);
  std::copy(data.begin(), data.end(), message.begin() + usbip::COMMAND_HEADER_SIZE);
  return message;
}

}  // namespace server_replies

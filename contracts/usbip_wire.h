// USB/IP messages as they travel on TCP: every field big-endian, taken and laid out by
// offset. Shared by the driver library and the virtual board; depends on wire.h alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/wire.h"

namespace usbip {

constexpr uint16_t PROTOCOL_VERSION = 0x0111;
constexpr uint16_t OP_REQ_DEVLIST = 0x8005;
constexpr uint16_t OP_REP_DEVLIST = 0x0005;
constexpr uint16_t OP_REQ_IMPORT = 0x8003;
constexpr uint16_t OP_REP_IMPORT = 0x0003;
constexpr uint32_t OP_STATUS_OK = 0;
constexpr uint32_t OP_STATUS_FAILED = 1;

constexpr uint32_t CMD_SUBMIT = 1;
constexpr uint32_t CMD_UNLINK = 2;
constexpr uint32_t RET_SUBMIT = 3;
constexpr uint32_t RET_UNLINK = 4;

constexpr uint32_t DIR_OUT = 0;
constexpr uint32_t DIR_IN = 1;

constexpr uint32_t SPEED_FULL = 2;

// Negated errno values carried in the status fields.
constexpr int32_t STATUS_PIPE = -32;        // stall
constexpr int32_t STATUS_CONNRESET = -104;  // unlinked
constexpr int32_t STATUS_SHUTDOWN = -108;   // device gone

constexpr size_t OP_HEADER_SIZE = 8;
constexpr size_t PATH_SIZE = 256;
constexpr size_t BUSID_SIZE = 32;
constexpr size_t DEVICE_RECORD_SIZE = 312;
constexpr size_t INTERFACE_RECORD_SIZE = 4;
constexpr size_t COMMAND_HEADER_SIZE = 48;
// Far above any transfer of this system; a larger length is a broken peer.
constexpr uint32_t TRANSFER_LIMIT = 1u << 20;

// The common head of the OP_ messages.
struct OpHeader {
  uint16_t version = PROTOCOL_VERSION;
  uint16_t code = 0;
  uint32_t status = 0;
};

inline void putOpHeader(uint8_t* p, const OpHeader& header) {
  putBe16(p, header.version);
  putBe16(p + 2, header.code);
  putBe32(p + 4, header.status);
}
inline OpHeader getOpHeader(const uint8_t* p) {
  return {getBe16(p), getBe16(p + 2), getBe32(p + 4)};
}

// The device record of OP_REP_DEVLIST and OP_REP_IMPORT.
struct DeviceRecord {
  std::string path;
  std::string busid;
  uint32_t busnum = 0;
  uint32_t devnum = 0;
  uint32_t speed = SPEED_FULL;
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  uint16_t bcdDevice = 0;
  uint8_t deviceClass = 0;
  uint8_t deviceSubClass = 0;
  uint8_t deviceProtocol = 0;
  uint8_t configurationValue = 0;
  uint8_t numConfigurations = 0;
  uint8_t numInterfaces = 0;
};

// Copies text into a zero-padded field; the last byte always stays zero.
inline void putText(uint8_t* p, size_t size, const std::string& text) {
  std::memset(p, 0, size);
  std::memcpy(p, text.data(), text.size() < size ? text.size() : size - 1);
}
inline std::string getText(const uint8_t* p, size_t size) {
  size_t length = 0;
  while (length < size && p[length] != 0) ++length;
  return std::string(reinterpret_cast<const char*>(p), length);
}

inline void putDeviceRecord(uint8_t* p, const DeviceRecord& device) {
  putText(p, PATH_SIZE, device.path);
  putText(p + 256, BUSID_SIZE, device.busid);
  putBe32(p + 288, device.busnum);
  putBe32(p + 292, device.devnum);
  putBe32(p + 296, device.speed);
  putBe16(p + 300, device.idVendor);
  putBe16(p + 302, device.idProduct);
  putBe16(p + 304, device.bcdDevice);
  p[306] = device.deviceClass;
  p[307] = device.deviceSubClass;
  p[308] = device.deviceProtocol;
  p[309] = device.configurationValue;
  p[310] = device.numConfigurations;
  p[311] = device.numInterfaces;
}
inline DeviceRecord getDeviceRecord(const uint8_t* p) {
  DeviceRecord device;
  device.path = getText(p, PATH_SIZE);
  device.busid = getText(p + 256, BUSID_SIZE);
  device.busnum = getBe32(p + 288);
  device.devnum = getBe32(p + 292);
  device.speed = getBe32(p + 296);
  device.idVendor = getBe16(p + 300);
  device.idProduct = getBe16(p + 302);
  device.bcdDevice = getBe16(p + 304);
  device.deviceClass = p[306];
  device.deviceSubClass = p[307];
  device.deviceProtocol = p[308];
  device.configurationValue = p[309];
  device.numConfigurations = p[310];
  device.numInterfaces = p[311];
  return device;
}

// The 48-byte head of CMD_SUBMIT, RET_SUBMIT, CMD_UNLINK and RET_UNLINK; `word` holds the
// five command-specific words that follow the basic header, `setup` the setup packet.
struct CommandHeader {
  uint32_t command = 0;
  uint32_t seqnum = 0;
  uint32_t devid = 0;
  uint32_t direction = 0;
  uint32_t ep = 0;
  std::array<uint32_t, 5> word{};
  std::array<uint8_t, 8> setup{};
};

// Meaning of `word` by command.
constexpr size_t SUBMIT_TRANSFER_FLAGS = 0;
constexpr size_t SUBMIT_BUFFER_LENGTH = 1;
constexpr size_t SUBMIT_START_FRAME = 2;
constexpr size_t SUBMIT_PACKET_COUNT = 3;
constexpr size_t SUBMIT_INTERVAL = 4;
constexpr size_t RET_STATUS = 0;
constexpr size_t RET_ACTUAL_LENGTH = 1;
constexpr size_t RET_START_FRAME = 2;
constexpr size_t RET_PACKET_COUNT = 3;
constexpr size_t RET_ERROR_COUNT = 4;
constexpr size_t UNLINK_SEQNUM = 0;
constexpr size_t UNLINK_STATUS = 0;

constexpr size_t COMMAND_WORDS_OFFSET = 20;

// Rewrites one of the command-specific words of an encoded header.
inline void putCommandWord(uint8_t* p, size_t word, uint32_t value) {
  putBe32(p + COMMAND_WORDS_OFFSET + 4 * word, value);
}

inline void putCommandHeader(uint8_t* p, const CommandHeader& header) {
  putBe32(p, header.command);
  putBe32(p + 4, header.seqnum);
  putBe32(p + 8, header.devid);
  putBe32(p + 12, header.direction);
  putBe32(p + 16, header.ep);
  for (size_t k = 0; k < header.word.size(); ++k) putCommandWord(p, k, header.word[k]);
  std::memcpy(p + 40, header.setup.data(), header.setup.size());
}
inline CommandHeader getCommandHeader(const uint8_t* p) {
  CommandHeader header;
  header.command = getBe32(p);
  header.seqnum = getBe32(p + 4);
  header.devid = getBe32(p + 8);
  header.direction = getBe32(p + 12);
  header.ep = getBe32(p + 16);
  for (size_t k = 0; k < header.word.size(); ++k) {
    header.word[k] = getBe32(p + COMMAND_WORDS_OFFSET + 4 * k);
  }
  std::memcpy(header.setup.data(), p + 40, header.setup.size());
  return header;
}

// A control request's setup packet; its fields are little-endian, as on USB.
struct SetupPacket {
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
};

inline std::array<uint8_t, 8> encodeSetup(const SetupPacket& setup) {
  std::array<uint8_t, 8> bytes{};
  bytes[0] = setup.requestType;
  bytes[1] = setup.request;
  putLe16(bytes.data() + 2, setup.value);
  putLe16(bytes.data() + 4, setup.index);
  putLe16(bytes.data() + 6, setup.length);
  return bytes;
}
inline SetupPacket decodeSetup(const std::array<uint8_t, 8>& bytes) {
  return {bytes[0], bytes[1], getLe16(bytes.data() + 2), getLe16(bytes.data() + 4),
          getLe16(bytes.data() + 6)};
}

// Standard control requests and descriptor types.
constexpr uint8_t REQUEST_GET_STATUS = 0;
constexpr uint8_t REQUEST_CLEAR_FEATURE = 1;
constexpr uint8_t REQUEST_GET_DESCRIPTOR = 6;
constexpr uint8_t REQUEST_SET_CONFIGURATION = 9;
constexpr uint8_t REQUEST_SET_INTERFACE = 11;
constexpr uint8_t DESCRIPTOR_DEVICE = 1;
constexpr uint8_t DESCRIPTOR_CONFIGURATION = 2;
constexpr uint8_t DESCRIPTOR_STRING = 3;
constexpr uint8_t REQUEST_TYPE_DEVICE_TO_HOST = 0x80;

}  // namespace usbip

// File requests laid out as the board sends them, for the tests on either side of the wire.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/protocol.h"
#include "common/wire.h"

namespace file_requests {

inline RequestPacket openRequest(uint8_t flags, const std::string& name) {
  RequestPacket packet;
  packet.bytes[0] = REQ_OPEN;
  packet.bytes[OPEN_FLAGS_OFFSET] = flags;
  std::memcpy(packet.bytes.data() + OPEN_NAME_OFFSET, name.data(),
              std::min(name.size(), PACKET_SIZE - OPEN_NAME_OFFSET));
  return packet;
}

inline RequestPacket fileRequest(uint8_t code, int32_t descriptor, uint32_t lengthOrOffset = 0,
                                 int32_t origin = 0) {
  RequestPacket packet;
  packet.bytes[0] = code;
  putLe32(packet.bytes.data() + REQUEST_DESCRIPTOR_OFFSET, static_cast<uint32_t>(descriptor));
  putLe32(packet.bytes.data() + REQUEST_LENGTH_OFFSET, lengthOrOffset);
  putLe32(packet.bytes.data() + REQUEST_SEEK_ORIGIN_OFFSET, static_cast<uint32_t>(origin));
  return packet;
}

inline std::vector<uint8_t> bytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace file_requests

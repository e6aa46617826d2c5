// Requests laid out as the board sends them: used by the virtual board's firmware and by
// everything that plays the board (tests, benchmarks, fuzz seeds). Fields that a request
// does not carry stay zero; a text longer than its field is cut to it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/protocol.h"
#include "common/wire.h"

namespace board_requests {

// A request of the given code, its fields zero.
inline RequestPacket request(uint8_t code) {
  RequestPacket packet;
  packet.bytes[0] = code;
  return packet;
}

// Copies text into the request from `offset` on, up to `limit` bytes.
inline void putText(RequestPacket& packet, size_t offset, size_t limit, std::string_view text) {
  std::memcpy(packet.bytes.data() + offset, text.data(),
              std::min({text.size(), limit, PACKET_SIZE - offset}));
}

// REQ_OPEN: OPEN_* flags and a name of up to 62 bytes.
inline RequestPacket openRequest(uint8_t flags, std::string_view name) {
  RequestPacket packet = request(REQ_OPEN);
  packet.bytes[OPEN_FLAGS_OFFSET] = flags;
  putText(packet, OPEN_NAME_OFFSET, PACKET_SIZE - OPEN_NAME_OFFSET, name);
  return packet;
}

// REQ_CLOSE, REQ_READ, REQ_WRITE and REQ_SEEK: a descriptor, a length (or a seek's
// offset) and a seek's origin.
inline RequestPacket fileRequest(uint8_t code, int32_t descriptor, uint32_t lengthOrOffset = 0,
                                 int32_t origin = 0) {
  RequestPacket packet = request(code);
  putLe32(packet.bytes.data() + REQUEST_DESCRIPTOR_OFFSET, static_cast<uint32_t>(descriptor));
  putLe32(packet.bytes.data() + REQUEST_LENGTH_OFFSET, lengthOrOffset);
  putLe32(packet.bytes.data() + REQUEST_SEEK_ORIGIN_OFFSET, static_cast<uint32_t>(origin));
  return packet;
}

// REQ_PRINT: up to 63 bytes of text.
inline RequestPacket printRequest(std::string_view text) {
  RequestPacket packet = request(REQ_PRINT);
  putText(packet, PRINT_TEXT_OFFSET, PACKET_SIZE - PRINT_TEXT_OFFSET, text);
  return packet;
}

// REQ_DOWNLOAD: the image base and a file name of up to 58 bytes.
inline RequestPacket downloadRequest(uint32_t imageBase, std::string_view name) {
  RequestPacket packet = request(REQ_DOWNLOAD);
  putLe32(packet.bytes.data() + DOWNLOAD_BASE_OFFSET, imageBase);
  putText(packet, DOWNLOAD_NAME_OFFSET, DOWNLOAD_NAME_LIMIT, name);
  return packet;
}

// REQ_SVF: a file name of up to 63 bytes.
inline RequestPacket svfRequest(std::string_view name) {
  RequestPacket packet = request(REQ_SVF);
  putText(packet, SVF_NAME_OFFSET, PACKET_SIZE - SVF_NAME_OFFSET, name);
  return packet;
}

}  // namespace board_requests

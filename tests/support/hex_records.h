// Hex file lines built with their checksums, for tests that need files of their own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace hex_records {

using Bytes = std::vector<uint8_t>;

inline std::string hexByte(uint32_t value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", value & 0xFF);
  return text;
}

// An Intel HEX record with its checksum and a line feed.
inline std::string intel(uint8_t type, uint16_t offset, const Bytes& data) {
  uint32_t sum = static_cast<uint32_t>(data.size()) + (offset >> 8) + (offset & 0xFF) + type;
  std::string line = ":" + hexByte(static_cast<uint32_t>(data.size())) + hexByte(offset >> 8) +
                     hexByte(offset) + hexByte(type);
  for (uint8_t b : data) {
    line += hexByte(b);
    sum += b;
  }
  return line + hexByte(0x100 - (sum & 0xFF)) + "\n";
}

// An S1, S2 or S3 record with its checksum and a line feed.
inline std::string srec(char kind, uint32_t address, const Bytes& data) {
  int addressBytes = kind - '0' + 1;
  uint32_t count = static_cast<uint32_t>(data.size()) + static_cast<uint32_t>(addressBytes) + 1;
  std::string line = std::string("S") + kind + hexByte(count);
  uint32_t sum = count;
  for (int shift = 8 * (addressBytes - 1); shift >= 0; shift -= 8) {
    line += hexByte(address >> shift);
    sum += (address >> shift) & 0xFF;
  }
  for (uint8_t b : data) {
    line += hexByte(b);
    sum += b;
  }
  return line + hexByte(~sum) + "\n";
}

// S3 records of `perRecord` bytes that put `data` at `address` on.
inline std::string s3Lines(uint32_t address, const Bytes& data, size_t perRecord = 32) {
  std::string text;
  for (size_t at = 0; at < data.size(); at += perRecord) {
    size_t end = at + perRecord < data.size() ? at + perRecord : data.size();
    text +=
        srec('3', address + static_cast<uint32_t>(at),
             Bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(end)));
  }
  return text;
}

// Bytes that differ from page to page and from 0xFF, from a seed.
inline Bytes randomBytes(size_t n, uint32_t seed) {
  Bytes bytes(n);
  uint32_t state = seed * 2654435761u + 1;
  for (uint8_t& b : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    b = static_cast<uint8_t>(state);
  }
  return bytes;
}

}  // namespace hex_records

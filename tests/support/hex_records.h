// Hex file lines built with their checksums, for tests that need files of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hex_records {

using Bytes = std::vector<uint8_t>;

// Appends a byte as two upper-case hex digits. Lines are built by appending in place:
// GCC 12's optimiser reports a false overlap (-Wrestrict) in chains of std::string
// operator+ that begin with a literal.
inline void appendHexByte(std::string& line, uint32_t value) {
  constexpr char DIGITS[] = "0123456789ABCDEF";
  line.push_back(DIGITS[(value >> 4) & 0xF]);
  line.push_back(DIGITS[value & 0xF]);
}

// An Intel HEX record with its checksum and a line feed.
inline std::string intel(uint8_t type, uint16_t offset, const Bytes& data) {
  uint32_t sum = static_cast<uint32_t>(data.size()) + (offset >> 8) + (offset & 0xFF) + type;
  std::string line(1, ':');
  appendHexByte(line, static_cast<uint32_t>(data.size()));
  appendHexByte(line, offset >> 8);
  appendHexByte(line, offset);
  appendHexByte(line, type);
  for (uint8_t b : data) {
    appendHexByte(line, b);
    sum += b;
  }
  appendHexByte(line, 0x100 - (sum & 0xFF));
  line.push_back('\n');
  return line;
}

// An S1, S2 or S3 record with its checksum and a line feed.
inline std::string srec(char kind, uint32_t address, const Bytes& data) {
  int addressBytes = kind - '0' + 1;
  uint32_t count = static_cast<uint32_t>(data.size()) + static_cast<uint32_t>(addressBytes) + 1;
  std::string line(1, 'S');
  line.push_back(kind);
  appendHexByte(line, count);
  uint32_t sum = count;
  for (int shift = 8 * (addressBytes - 1); shift >= 0; shift -= 8) {
    appendHexByte(line, address >> shift);
    sum += (address >> shift) & 0xFF;
  }
  for (uint8_t b : data) {
    appendHexByte(line, b);
    sum += b;
  }
  appendHexByte(line, ~sum);
  line.push_back('\n');
  return line;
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

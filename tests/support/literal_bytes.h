// Bytes written out as hex digits in a test, spaces only for the reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline std::vector<uint8_t> literalBytes(const std::string& text) {
  std::vector<uint8_t> bytes;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  for (size_t k = 0; k + 1 < digits.size(); k += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(k, 2), nullptr, 16)));
  }
  return bytes;
}

// Hex digits of a record's text: the value of one character, and a whole record's bytes
// decoded at once (sixteen characters a step where the processor has SSE2).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The value of each character as a hex digit, NOT_A_DIGIT for every other.
constexpr uint8_t NOT_A_DIGIT = 0xFF;

constexpr std::array<uint8_t, 256> makeDigitTable() {
  std::array<uint8_t, 256> table{};
  table.fill(NOT_A_DIGIT);
  for (int c = '0'; c <= '9'; ++c) table[static_cast<size_t>(c)] = static_cast<uint8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c)
    table[static_cast<size_t>(c)] = static_cast<uint8_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c)
    table[static_cast<size_t>(c)] = static_cast<uint8_t>(c - 'a' + 10);
  return table;
}
inline constexpr std::array<uint8_t, 256> DIGIT_VALUES = makeDigitTable();

inline bool isHexDigit(char c) {
  return DIGIT_VALUES[static_cast<uint8_t>(c)] != NOT_A_DIGIT;
}

// A whole-record decode reads sixteen characters a step and may look up to fifteen past
// a record's end; the bytes it finds there count for nothing.
constexpr size_t GROUP_READ_SLACK = 16;

// Every byte of a record, count and checksum included, rounded up to whole groups.
constexpr size_t WHOLE_RECORD_LIMIT = 5 + 255 + 8;

// Decodes the 2 * byteCount digits at `text` into bytes at `out` (room for byteCount
// rounded up to 8); gives their sum, or -1 when any of the characters is not a hex digit.
// Reads up to GROUP_READ_SLACK characters past the digits.
int32_t decodeRecordBytes(const char* text, uint32_t byteCount, uint8_t* out);

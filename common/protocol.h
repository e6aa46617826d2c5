// The records and codes that the board and the host exchange on endpoints 1 and 2.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

constexpr size_t PACKET_SIZE = 64;

// Request codes: byte 0 of every request.
constexpr uint8_t REQ_OPEN = 0;
constexpr uint8_t REQ_CLOSE = 1;
constexpr uint8_t REQ_READ = 2;
constexpr uint8_t REQ_WRITE = 3;
constexpr uint8_t REQ_SEEK = 4;
constexpr uint8_t REQ_PRINT = 5;
constexpr uint8_t REQ_GETS = 6;
constexpr uint8_t REQ_STATUS = 7;
constexpr uint8_t REQ_END = 8;
constexpr uint8_t REQ_DOWNLOAD = 10;
constexpr uint8_t REQ_SVF = 11;
constexpr uint8_t REQ_KEY = 12;
constexpr uint8_t REQ_FLUSH = 15;
constexpr size_t REQUEST_CODE_COUNT = 16;

// One request as read from endpoint 1; fields are taken by offset with wire.h.
struct RequestPacket {
  std::array<uint8_t, PACKET_SIZE> bytes{};
};

// Field offsets of the requests that carry fields.
constexpr size_t REQUEST_DESCRIPTOR_OFFSET = 4;
constexpr size_t REQUEST_LENGTH_OFFSET = 8;
constexpr size_t REQUEST_SEEK_ORIGIN_OFFSET = 12;
constexpr size_t OPEN_FLAGS_OFFSET = 1;
constexpr size_t OPEN_NAME_OFFSET = 2;
constexpr size_t PRINT_TEXT_OFFSET = 1;
constexpr size_t DOWNLOAD_BASE_OFFSET = 1;
constexpr size_t DOWNLOAD_NAME_OFFSET = 5;
constexpr size_t DOWNLOAD_NAME_LIMIT = 58;  // byte 63 never belongs to the name
constexpr size_t SVF_NAME_OFFSET = 1;

// Byte 1 of REQ_OPEN: the access in the low two bits (0 and 3 both mean read and write),
// then one bit each for binary mode, appending, creating and truncating.
constexpr uint8_t OPEN_ACCESS_BITS = 0x03;
constexpr uint8_t OPEN_ACCESS_READ = 0x01;
constexpr uint8_t OPEN_ACCESS_WRITE = 0x02;
constexpr uint8_t OPEN_ACCESS_BOTH = 0x03;
constexpr uint8_t OPEN_BINARY = 0x04;
constexpr uint8_t OPEN_APPEND = 0x10;
constexpr uint8_t OPEN_CREATE = 0x20;
constexpr uint8_t OPEN_TRUNCATE = 0x40;

// The reply word: a signed 32-bit result, least significant byte first.
constexpr size_t REPLY_WORD_SIZE = 4;
constexpr int32_t REPLY_FAILURE = -1;

// The argument block sent on REQ_STATUS: fields back to back, no terminators.
struct ArgBlock {
  uint8_t pendingFlag = 0;
  std::array<uint8_t, 12> programName{};
  std::array<uint8_t, 21> arg1{};
  std::array<uint8_t, 10> arg2{};
  std::array<uint8_t, 10> arg3{};
  std::array<uint8_t, 10> arg4{};
};
constexpr size_t ARG_BLOCK_SIZE = 64;

// Lays the block out byte for byte as the board reads it.
std::array<uint8_t, ARG_BLOCK_SIZE> encodeArgBlock(const ArgBlock& block);

// Copies the text field at [offset, offset + limit) of a request, up to its first zero
// byte, into `name` with a terminating zero; `name` holds at least limit + 1 bytes.
void copyRequestText(const RequestPacket& packet, size_t offset, size_t limit,
                     std::span<char> name);

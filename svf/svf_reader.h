// Two blocks of 16-bit data words taken from an SVF file for the board (REQ_SVF).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/protocol.h"

constexpr size_t SVF_FIRST_WORDS = 6912;
constexpr size_t SVF_SECOND_WORDS = 512;
constexpr const char* SVF_MARKER = "SIR 10 TDI (2F4)";
constexpr size_t SVF_MARKER_LENGTH = 16;
constexpr size_t SVF_VALUE_COLUMN = 12;
constexpr size_t SVF_LINE_SIZE = 256;

// Filled from the first marker line and the next one met after the first block; a read
// overwrites only the words that it reaches.
extern std::array<uint16_t, SVF_FIRST_WORDS> svfFirstBlock;
extern std::array<uint16_t, SVF_SECOND_WORDS> svfSecondBlock;

// Reads the SVF file named in transferName into the blocks; 0 when it cannot be opened
// (the message is printed), 1 otherwise.
int32_t readSvfData();

// With a marker line just read from the file that readSvfData has open, sets the block's
// words from every second line after it; a file that ends early leaves the rest as it was.
void readWordBlock(std::span<uint16_t> block);

// REQ_SVF: replies with readSvfData's result and, when it is 1, sends both blocks on bulkOut.
void handleSvfRequest(const RequestPacket& packet);

// Reads Intel HEX and Motorola S-records (S1, S2, S3) in any mixture, testing every
// record's checksum, and hands each data byte to the current run of image staging.
#pragma once

#include <cstdint>
#include <cstdio>

// Buffer size and limit of each line read: a line of up to 599 characters, its line end
// included, is one piece; a longer one is read as pieces of 599 characters.
constexpr int HEX_LINE_SIZE = 600;

// Result of a field with a character that is not a hex digit: all 32 bits set.
constexpr uint32_t HEX_DIGITS_FAILED = 0xFFFFFFFFu;

// Reads `count` (2, 4, 6 or 8) hex digits at the cursor, most significant first, and
// advances it; adds each completed byte to recordSum. Gives the value, or
// HEX_DIGITS_FAILED at the first character that is not a hex digit (the cursor then
// stands just past it).
uint32_t parseHexDigits(int count, const char*& cursor, uint8_t& recordSum);

// Reads the open file to its end, placing every data byte in the run. True at the end of
// the file; false at a malformed line, a read error, or a block that could not be sent
// because the job's pass has ended. lineNumber: the lines read, the stopping one included.
bool readHexRecords(std::FILE* file, int32_t& lineNumber);

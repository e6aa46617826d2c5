// Reads Intel HEX and Motorola S-records (S1, S2, S3) in any mixture, testing every
// record's checksum, and hands each data byte to the current run of image staging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Buffer size and limit of each line read: a line of up to 599 characters, its line end
// included, is one piece; a longer one is read as pieces of 599 characters.
constexpr int HEX_LINE_SIZE = 600;

// The file is read in chunks of this size.
constexpr size_t HEX_READ_CHUNK = 128 * 1024;

// Result of a field with a character that is not a hex digit: all 32 bits set.
constexpr uint32_t HEX_DIGITS_FAILED = 0xFFFFFFFFu;

// Reads `count` (2, 4, 6 or 8) hex digits at the cursor, most significant first, and
// advances it; adds each completed byte to recordSum. Gives the value, or
// HEX_DIGITS_FAILED at the first character that is not a hex digit (the cursor then
// stands just past it).
uint32_t parseHexDigits(int count, const char*& cursor, uint8_t& recordSum);

// Why the reading of a hex file ended.
enum class HexStopReason : uint8_t {
  EndOfFile,        // read to its end
  UnknownStart,     // a line begins with a printable character other than ':' or 'S'
  BadCharacter,     // a field holds a character that is not a hex digit
  ShortRecord,      // the line ends before its record does
  BadChecksum,      // the record's bytes do not add up as its format wants
  FieldNotAllowed,  // a record type, count or value that the reader refuses
  ReadError,        // the file could not be read on
  PassEnded,        // the board's pass ended or it asked for another download
};

// Where and why the reading ended, for the download job to pass on; the reader itself
// prints nothing.
struct HexStop {
  int32_t lineNumber = 0;  // the lines read, the stopping one included
  HexStopReason reason = HexStopReason::EndOfFile;
};

// A few words for a reason, for a person: "bad checksum", "short record", ...
const char* hexStopText(HexStopReason reason);

// Reads the open file to its end, placing every data byte in the run. True at the end of
// the file; false at a malformed line, a read error, a block that could not be sent, or
// once the job's pass has ended or a newer request waits (looked at every 4096 lines).
// `stop` says where and why it ended either way.
bool readHexRecords(std::FILE* file, HexStop& stop);

// Reads Intel HEX and Motorola S-records (S1, S2, S3) in any mixture, testing every
// record's checksum, and hands each data byte to the current run of image staging.
#pragma once

#include <atomic>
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

// The part of a line in which a reading stopped.
enum class HexField : uint8_t { None, Start, Count, Address, Type, Value, Data, Checksum };

// Where and why the reading ended, for the download job and the check to pass on; the
// reader itself prints nothing.
struct HexStop {
  int32_t lineNumber = 0;  // the pieces read, the stopping one included
  HexStopReason reason = HexStopReason::EndOfFile;
  int32_t fileLine = 0;  // the file's line that holds the stop, as an editor counts them
  int32_t column = 0;    // of the character at which the fault lies, from 1; 0 for none
  HexField field = HexField::None;
  char format = 0;         // ':' or 'S' for a record's fault
  uint8_t recordType = 0;  // the Intel HEX type, or the S-record's digit (1, 2 or 3)
  uint8_t character = 0;   // the character met, for UnknownStart, BadCharacter, ShortRecord
  uint32_t found = 0;      // the checksum, count or value that was refused
  uint32_t wanted = 0;     // the checksum that adds up, or the count that the type wants
  int errorNumber = 0;     // errno of a ReadError
};

// Told of each bad line by a reading that goes on past it.
using HexBadLineHandler = void (*)(const HexStop& stop, void* context);

// The reader's counts and bases, and what it does at a bad line. A download starts from
// a fresh one; a check names a handler, so that the reading goes on to the end of the
// file, placing no more data after the first bad line (where a download stops).
struct HexReading {
  int32_t lineNumber = 0;   // pieces read so far; stays at INT32_MAX once there
  int32_t fileLine = 0;     // the file's line of the last piece; stays at INT32_MAX too
  int32_t pieceColumn = 0;  // where the next piece starts in its line: 0 after a line feed
  uint16_t segmentBase = 0;
  uint16_t upperLinear = 0;
  HexBadLineHandler onBadLine = nullptr;
  void* handlerContext = nullptr;
};

// Bytes of its file that the running reading has taken in so far, for a progress line.
extern std::atomic<uint64_t> hexBytesRead;

// Reads the open file to its end, placing every data byte in the run. True at the end of
// the file; false at a malformed line, a read error, a block that could not be sent, or
// once the job's pass has ended or a newer request waits (looked at every 4096 lines).
// `stop` says where and why it ended either way: with a handler, at the first bad line.
bool readHexRecords(std::FILE* file, HexReading& reading, HexStop& stop);
bool readHexRecords(std::FILE* file, HexStop& stop);

#include "download/hex_reader.h"

#include <array>
#include <cstring>
#include <span>

#include "download/image_staging.h"

namespace {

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
constexpr std::array<uint8_t, 256> DIGIT_VALUES = makeDigitTable();

// The byte that two characters spell, indexed by the first | the second << 8, or
// NOT_A_PAIR: one look-up per data byte on the reader's hot path.
constexpr uint16_t NOT_A_PAIR = 0x100;
std::array<uint16_t, 65536> makePairTable() {
  std::array<uint16_t, 65536> table{};
  for (size_t index = 0; index < table.size(); ++index) {
    uint8_t high = DIGIT_VALUES[index & 0xFF];
    uint8_t low = DIGIT_VALUES[index >> 8];
    table[index] = high == NOT_A_DIGIT || low == NOT_A_DIGIT
                       ? NOT_A_PAIR
                       : static_cast<uint16_t>(high << 4 | low);
  }
  return table;
}
const std::array<uint16_t, 65536> PAIR_VALUES = makePairTable();

constexpr size_t LINE_PIECE_LIMIT = HEX_LINE_SIZE - 1;
constexpr size_t READ_CHUNK = 64 * 1024;

// Data bytes are decoded four at a time: a step may read up to 7 characters past the zero
// that ends a piece before it finds that zero.
constexpr size_t DECODE_OVERREAD = 7;

// One chunk of the file after the start of a line that the chunk before cut off, one byte
// for the zero that ends the last piece, as a line read would put it, and the overread.
std::array<char, LINE_PIECE_LIMIT + READ_CHUNK + 1 + DECODE_OVERREAD> hexReadBuffer;

enum class Stream { Open, Ended, Failed };
enum class Piece { Read, End, Error };

// Gives the file's lines as a line read with a limit of HEX_LINE_SIZE would: each piece
// ends after its line feed or at 599 characters, whichever comes first.
struct LineReader {
  std::FILE* file;
  char* next = hexReadBuffer.data();
  char* end = hexReadBuffer.data();
  Stream stream = Stream::Open;

  Piece nextPiece(char*& piece, size_t& length) {
    for (;;) {
      size_t available = static_cast<size_t>(end - next);
      size_t limit = available < LINE_PIECE_LIMIT ? available : LINE_PIECE_LIMIT;
      const void* lineEnd = std::memchr(next, '\n', limit);
      if (lineEnd != nullptr || available >= LINE_PIECE_LIMIT ||
          (stream == Stream::Ended && available > 0)) {
        length = lineEnd != nullptr
                     ? static_cast<size_t>(static_cast<const char*>(lineEnd) - next) + 1
                     : limit;
        piece = next;
        next += length;
        return Piece::Read;
      }
      if (stream == Stream::Ended) return Piece::End;
      // A read error loses the line under way, as it would for a line read.
      if (stream == Stream::Failed) return Piece::Error;
      std::memmove(hexReadBuffer.data(), next, available);
      next = hexReadBuffer.data();
      end = next + available;
      size_t got = std::fread(end, 1, READ_CHUNK, file);
      end += got;
      if (got < READ_CHUNK) stream = std::ferror(file) != 0 ? Stream::Failed : Stream::Ended;
    }
  }
};

struct RecordState {
  uint16_t segmentBase = 0;
  uint16_t upperLinear = 0;
};

// The most data bytes one record can hold: a count is one byte.
constexpr size_t RECORD_DATA_LIMIT = 255;

// Decodes up to `count` data bytes at the cursor into `out`, adding each to the record's
// sum, and advances the cursor past them. Gives how many were decoded before the first
// pair that is not two hex digits.
uint32_t decodeDataBytes(uint32_t count, const char*& cursor, uint8_t& sum, uint8_t* out) {
  const uint8_t* text = reinterpret_cast<const uint8_t*>(cursor);
  uint32_t k = 0;
  // Four bytes a step, tested together; a step with a bad pair is left to the loop after.
  for (; k + 4 <= count; k += 4) {
    const uint8_t* pairs = text + 2 * k;
    uint32_t v0 = PAIR_VALUES[pairs[0] | pairs[1] << 8];
    uint32_t v1 = PAIR_VALUES[pairs[2] | pairs[3] << 8];
    uint32_t v2 = PAIR_VALUES[pairs[4] | pairs[5] << 8];
    uint32_t v3 = PAIR_VALUES[pairs[6] | pairs[7] << 8];
    if (((v0 | v1 | v2 | v3) & NOT_A_PAIR) != 0) break;
    out[k] = static_cast<uint8_t>(v0);
    out[k + 1] = static_cast<uint8_t>(v1);
    out[k + 2] = static_cast<uint8_t>(v2);
    out[k + 3] = static_cast<uint8_t>(v3);
    sum = static_cast<uint8_t>(sum + v0 + v1 + v2 + v3);
  }
  for (; k < count; ++k) {
    uint16_t value = PAIR_VALUES[text[2 * k] | text[2 * k + 1] << 8];
    if (value == NOT_A_PAIR) break;
    out[k] = static_cast<uint8_t>(value);
    sum = static_cast<uint8_t>(sum + value);
  }
  cursor += 2 * k;
  return k;
}

// Hands a record's `count` data bytes to the run from `address` on. The bytes before a bad
// pair still go to the run, so that a run they complete is sent as it would be byte by
// byte; false at a bad pair or when a run could not be sent.
bool placeDataBytes(uint32_t count, uint32_t address, const char*& cursor, uint8_t& sum) {
  std::array<uint8_t, RECORD_DATA_LIMIT> data;
  uint32_t decoded = decodeDataBytes(count, cursor, sum, data.data());
  if (!appendToRun(address, std::span<const uint8_t>(data.data(), decoded))) return false;
  return decoded == count;
}

// An Intel HEX record; the cursor stands after the colon.
bool readIntelRecord(const char* cursor, RecordState& state) {
  uint8_t sum = 0;
  uint32_t count = parseHexDigits(2, cursor, sum);
  if (count == HEX_DIGITS_FAILED) return false;
  uint32_t offset = parseHexDigits(4, cursor, sum);
  if (offset == HEX_DIGITS_FAILED) return false;
  uint32_t type = parseHexDigits(2, cursor, sum);
  if (type == HEX_DIGITS_FAILED || type > 5) return false;
  switch (type) {
    case 0: {
      // Both bases apply at once, and the offset runs on past 64 KiB without wrapping.
      uint32_t address =
          (uint32_t{state.upperLinear} << 16) + (uint32_t{state.segmentBase} << 4) + offset;
      if (!placeDataBytes(count, address, cursor, sum)) return false;
      break;
    }
    case 1:
      if (count != 0) return false;
      break;
    case 2:
    case 4: {
      if (count != 2) return false;
      // FFFF cannot be told from a failed read.
      uint32_t base = parseHexDigits(4, cursor, sum);
      if ((base & 0xFFFF) == 0xFFFF) return false;
      (type == 2 ? state.segmentBase : state.upperLinear) = static_cast<uint16_t>(base);
      break;
    }
    default:  // 3 and 5: start addresses, read and summed but not used
      if (count != 4) return false;
      if (parseHexDigits(8, cursor, sum) == HEX_DIGITS_FAILED) return false;
      break;
  }
  if (parseHexDigits(2, cursor, sum) == HEX_DIGITS_FAILED) return false;
  return sum == 0;
}

// An S-record line; only S1, S2 and S3 are read, every other type is skipped unseen.
bool readSRecord(const char* line) {
  uint32_t addressBytes = 0;
  switch (line[1]) {
    case '1':
      addressBytes = 2;
      break;
    case '2':
      addressBytes = 3;
      break;
    case '3':
      addressBytes = 4;
      break;
    default:
      return true;
  }
  const char* cursor = line + 2;
  uint8_t sum = 0;
  uint32_t count = parseHexDigits(2, cursor, sum);
  if (count == HEX_DIGITS_FAILED || count < addressBytes + 1) return false;
  // An S3 address of FFFFFFFF cannot be told from a failed read; S1 and S2 addresses can.
  uint32_t address = parseHexDigits(static_cast<int>(2 * addressBytes), cursor, sum);
  if (address == HEX_DIGITS_FAILED) return false;
  if (!placeDataBytes(count - addressBytes - 1, address, cursor, sum)) return false;
  if (parseHexDigits(2, cursor, sum) == HEX_DIGITS_FAILED) return false;
  return sum == 0xFF;
}

// False when the line is malformed or its data could not be sent.
bool readLine(const char* line, RecordState& state) {
  uint8_t first = static_cast<uint8_t>(line[0]);
  if (first == ':') return readIntelRecord(line + 1, state);
  if (first == 'S') return readSRecord(line);
  // Control bytes and the upper half (a byte-order mark, a double-byte character) skip the
  // line; any other printable start is malformed.
  return first < 0x20 || first >= 0x80;
}

}  // namespace

uint32_t parseHexDigits(int count, const char*& cursor, uint8_t& recordSum) {
  uint32_t value = 0;
  for (int digit = 1; digit <= count; ++digit) {
    uint8_t digitValue = DIGIT_VALUES[static_cast<uint8_t>(*cursor++)];
    if (digitValue == NOT_A_DIGIT) return HEX_DIGITS_FAILED;
    value = value << 4 | digitValue;
    if (digit % 2 == 0) recordSum = static_cast<uint8_t>(recordSum + value);
  }
  return value;
}

bool readHexRecords(std::FILE* file, int32_t& lineNumber) {
  lineNumber = 0;
  LineReader reader{file};
  RecordState state;
  for (;;) {
    char* piece = nullptr;
    size_t length = 0;
    Piece read = reader.nextPiece(piece, length);
    if (read == Piece::End) return true;
    if (read == Piece::Error) return false;
    ++lineNumber;
    // Parsing stops at the piece's end as at the zero after a line read.
    char following = piece[length];
    piece[length] = '\0';
    bool good = readLine(piece, state);
    piece[length] = following;
    if (!good) return false;
  }
}

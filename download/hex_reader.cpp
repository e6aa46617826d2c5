#include "download/hex_reader.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <span>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define HEX_READER_SSE2 1
#endif

#include "common/wire.h"
#include "download/block_transfer.h"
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

// SWAR decoding: eight characters in one 64-bit word, the first in the low byte.
constexpr uint64_t EVERY_BYTE = 0x0101010101010101u;
constexpr uint64_t HIGH_BITS = 0x80 * EVERY_BYTE;

// Decodes eight hex digits into four bytes (the first in the low byte) and adds them to
// `sum`; false when any of the characters is not a hex digit.
inline bool decodeEightDigits(uint64_t chars, uint32_t& bytes, uint32_t& sum) {
  // Once the upper half is ruled out every lane stays below 0x80, so no addition below
  // carries into the next lane; each comparison leaves bit 7 of a lane set where it holds.
  if ((chars & HIGH_BITS) != 0) return false;
  uint64_t digit = (chars + (0x80 - '0') * EVERY_BYTE) & ~(chars + (0x80 - '9' - 1) * EVERY_BYTE);
  uint64_t folded = chars | 0x20 * EVERY_BYTE;
  uint64_t letter =
      (folded + (0x80 - 'a') * EVERY_BYTE) & ~(folded + (0x80 - 'f' - 1) * EVERY_BYTE);
  if (((digit | letter) & HIGH_BITS) != HIGH_BITS) return false;
  uint64_t nibbles = (chars & 0x0F * EVERY_BYTE) + ((letter & HIGH_BITS) >> 7) * 9;
  // Lane 2i holds byte i's high digit and lane 2i+1 its low one: byte i into 16-bit lane i.
  uint64_t lanes = ((nibbles << 4) | (nibbles >> 8)) & 0x00FF00FF00FF00FFu;
  sum += static_cast<uint32_t>((lanes * 0x0001000100010001u) >> 48);
  uint64_t pairs = (lanes | lanes >> 8) & 0x0000FFFF0000FFFFu;
  bytes = static_cast<uint32_t>(pairs | pairs >> 16);
  return true;
}

// The eight characters at `text`, the first in the low byte.
inline uint64_t loadEightCharacters(const uint8_t* text) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t chars;
    std::memcpy(&chars, text, sizeof chars);
    return chars;
  } else {
    return uint64_t{getLe32(text)} | uint64_t{getLe32(text + 4)} << 32;
  }
}

// Stores four bytes, the first from the low byte.
inline void storeFourBytes(uint8_t* out, uint32_t bytes) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &bytes, sizeof bytes);
  } else {
    putLe32(out, bytes);
  }
}

// Decodes up to `groups` groups of sixteen hex digits at `text` into eight bytes each at
// `out`, and adds the bytes to `sum`. Gives the number of groups decoded before the first
// that holds a character other than a hex digit, of which nothing is stored or added.
// With SSE2 (every x86-64) a group is one step, elsewhere two of eight digits.
inline uint32_t decodeDigitGroups(const uint8_t* text, uint8_t* out, uint32_t groups,
                                  uint32_t& sum) {
  uint32_t group = 0;
#if HEX_READER_SSE2
  // The sums stay in the vector until the end, so that no step waits for the one before.
  __m128i sums = _mm_setzero_si128();
  for (; group < groups; ++group) {
    __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16 * group));
    // Signed comparisons: a byte of the upper half is negative and falls in neither range.
    __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(chars, _mm_set1_epi8('0' - 1)),
                                  _mm_cmplt_epi8(chars, _mm_set1_epi8('9' + 1)));
    __m128i folded = _mm_or_si128(chars, _mm_set1_epi8(0x20));
    __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                   _mm_cmplt_epi8(folded, _mm_set1_epi8('f' + 1)));
    if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xFFFF) break;
    __m128i nibbles = _mm_add_epi8(_mm_and_si128(chars, _mm_set1_epi8(0x0F)),
                                   _mm_and_si128(letter, _mm_set1_epi8(9)));
    // Byte 2i holds a data byte's high digit and byte 2i+1 its low one: each 16-bit lane
    // becomes the data byte.
    __m128i bytes = _mm_and_si128(
        _mm_or_si128(_mm_slli_epi16(nibbles, 4), _mm_srli_epi16(nibbles, 8)), _mm_set1_epi16(0xFF));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(bytes, _mm_setzero_si128()));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 8 * group), _mm_packus_epi16(bytes, bytes));
  }
  sum += static_cast<uint32_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
#else
  for (; group < groups; ++group) {
    uint32_t first = 0, second = 0, both = sum;
    if (!decodeEightDigits(loadEightCharacters(text + 16 * group), first, both) ||
        !decodeEightDigits(loadEightCharacters(text + 16 * group + 8), second, both)) {
      break;
    }
    storeFourBytes(out + 8 * group, first);
    storeFourBytes(out + 8 * group + 4, second);
    sum = both;
  }
#endif
  return group;
}

// A line that was read whole: the reading goes on.
constexpr HexStopReason LINE_READ = HexStopReason::EndOfFile;

// What a field that met the character `c` stopped at: the line's end, or a wrong character.
HexStopReason failedCharacter(char c) {
  return c == '\n' || c == '\r' || c == '\0' ? HexStopReason::ShortRecord
                                             : HexStopReason::BadCharacter;
}

constexpr size_t LINE_PIECE_LIMIT = HEX_LINE_SIZE - 1;

// Data inside the window is sent only at the end of the file: the job looks this often
// whether it may go on, so that a long file cannot keep an ended pass's job reading.
constexpr int32_t STOP_CHECK_LINES = 4096;

// The longest stretch of a piece that a record can read: an Intel HEX record of 255 data
// bytes. Shorter than a piece, so a record never reads beyond the piece it starts.
constexpr size_t RECORD_TEXT_LIMIT = 1 + 2 + 4 + 2 + 2 * 255 + 2;
static_assert(RECORD_TEXT_LIMIT < LINE_PIECE_LIMIT);

// A whole-record decode reads sixteen characters a step and may look up to fifteen past
// a record's end; the bytes it finds there count for nothing.
constexpr size_t GROUP_READ_SLACK = 16;

// The start of a line that the chunk before cut off, one chunk of the file, the zero that
// ends the text, and room for a record that runs on from the text's end to its length.
std::array<char, LINE_PIECE_LIMIT + HEX_READ_CHUNK + 1 + RECORD_TEXT_LIMIT + GROUP_READ_SLACK>
    hexReadBuffer;

enum class Stream { Open, Ended, Failed };

// Gives the file's lines as a line read with a limit of HEX_LINE_SIZE would: each piece
// ends after its line feed or at 599 characters, whichever comes first. The text ends in
// a zero, which no field takes for a digit. Records are read in place before their line
// end is looked for: a field stops at the line end, and no record reaches past 599.
struct LineReader {
  std::FILE* file;
  char* next = hexReadBuffer.data();
  char* end = hexReadBuffer.data();
  Stream stream = Stream::Open;

  // True when a piece starts at `next`, or the text has ended (next == end); false at a
  // read error that leaves no whole line, which is lost as a line read would lose it.
  bool holdPiece() {
    while (static_cast<size_t>(end - next) < LINE_PIECE_LIMIT && stream == Stream::Open) {
      size_t available = static_cast<size_t>(end - next);
      std::memmove(hexReadBuffer.data(), next, available);
      next = hexReadBuffer.data();
      end = next + available;
      size_t got = std::fread(end, 1, HEX_READ_CHUNK, file);
      end += got;
      *end = '\0';
      if (got < HEX_READ_CHUNK) stream = std::ferror(file) != 0 ? Stream::Failed : Stream::Ended;
    }
    if (stream != Stream::Failed || static_cast<size_t>(end - next) >= LINE_PIECE_LIMIT) {
      return true;
    }
    return std::memchr(next, '\n', static_cast<size_t>(end - next)) != nullptr;
  }

  // Moves past the piece that starts at `next`; nothing in it before `from` is a line feed.
  void skipPiece(const char* from) {
    size_t available = static_cast<size_t>(end - next);
    size_t length = available < LINE_PIECE_LIMIT ? available : LINE_PIECE_LIMIT;
    size_t searched = static_cast<size_t>(from - next);
    // Most lines end right after their record.
    if (searched < length && *from == '\n') {
      next += searched + 1;
      return;
    }
    const void* lineEnd = std::memchr(from, '\n', length - searched);
    next += lineEnd != nullptr ? static_cast<const char*>(lineEnd) - next + 1
                               : static_cast<ptrdiff_t>(length);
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
  uint32_t wideSum = sum;
  // Eight bytes a step, then four, each tested whole; a step with a bad pair is left to
  // the loop after.
  uint32_t k = 8 * decodeDigitGroups(text, out, count / 8, wideSum);
  uint32_t bytes = 0;
  if (k + 4 <= count && decodeEightDigits(loadEightCharacters(text + 2 * k), bytes, wideSum)) {
    storeFourBytes(out + k, bytes);
    k += 4;
  }
  sum = static_cast<uint8_t>(wideSum);
  for (; k < count; ++k) {
    const char* digits = cursor + 2 * k;
    uint32_t value = parseHexDigits(2, digits, sum);
    if (value == HEX_DIGITS_FAILED) break;
    out[k] = static_cast<uint8_t>(value);
  }
  cursor += 2 * k;
  return k;
}

// Hands a record's `count` data bytes to the run from `address` on. The bytes before a bad
// pair still go to the run, so that a run they complete is sent as it would be byte by
// byte.
HexStopReason placeDataBytes(uint32_t count, uint32_t address, const char*& cursor, uint8_t& sum) {
  uint32_t decoded = 0;
  // A record that continues the run, as most do, is decoded straight into it.
  if (uint8_t* space = runSpaceFor(address, count); space != nullptr) {
    decoded = decodeDataBytes(count, cursor, sum, space);
    growRun(decoded);
  } else {
    std::array<uint8_t, RECORD_DATA_LIMIT> data;
    decoded = decodeDataBytes(count, cursor, sum, data.data());
    if (!appendToRun(address, std::span<const uint8_t>(data.data(), decoded))) {
      return HexStopReason::PassEnded;
    }
  }
  if (decoded == count) return LINE_READ;
  bool firstIsDigit = DIGIT_VALUES[static_cast<uint8_t>(cursor[0])] != NOT_A_DIGIT;
  return failedCharacter(firstIsDigit ? cursor[1] : cursor[0]);
}

// Why a field failed; the cursor stands just past the character that ended it. The value of all
// ones is refused too, as it cannot be told from a failure.
HexStopReason fieldFailure(const char* cursor) {
  return DIGIT_VALUES[static_cast<uint8_t>(cursor[-1])] == NOT_A_DIGIT
             ? failedCharacter(cursor[-1])
             : HexStopReason::FieldNotAllowed;
}

// Reads eight hex digits at the cursor as four bytes, the first in the low byte, adds
// them to `sum` and advances the cursor; false, with nothing changed, when any of the
// characters is not a hex digit.
bool readEightDigits(const char*& cursor, uint8_t& sum, uint32_t& bytes) {
  uint32_t wideSum = sum;
  if (!decodeEightDigits(loadEightCharacters(reinterpret_cast<const uint8_t*>(cursor)), bytes,
                         wideSum)) {
    return false;
  }
  sum = static_cast<uint8_t>(wideSum);
  cursor += 8;
  return true;
}

// Why a field failed that holds a character other than a hex digit at or after the cursor.
HexStopReason firstBadCharacter(const char* cursor) {
  while (DIGIT_VALUES[static_cast<uint8_t>(*cursor)] != NOT_A_DIGIT) ++cursor;
  return failedCharacter(*cursor);
}

#if HEX_READER_SSE2

// How the whole-record path left a record.
enum class WholeRecord { Placed, NotTaken, SendFailed };

// Hands a record's data bytes, checked whole, to the run.
bool placeRecordData(uint32_t address, const uint8_t* data, uint32_t count) {
  if (uint8_t* space = runSpaceFor(address, count); space != nullptr) {
    std::memcpy(space, data, count);
    growRun(count);
    return true;
  }
  return appendToRun(address, std::span<const uint8_t>(data, count));
}

// The record's count byte from its first two characters; -1 when either is not a digit.
int32_t recordCount(const char* text) {
  uint32_t high = DIGIT_VALUES[static_cast<uint8_t>(text[0])];
  uint32_t low = DIGIT_VALUES[static_cast<uint8_t>(text[1])];
  return (high | low) > 0x0F ? -1 : static_cast<int32_t>(high << 4 | low);
}

// Every byte of a record, count and checksum included, rounded up to whole groups.
constexpr size_t WHOLE_RECORD_LIMIT = 5 + 255 + 8;

// 0xFF for the first n bytes from KEEP_BYTES + 16 - n on.
alignas(16) constexpr std::array<uint8_t, 32> KEEP_BYTES = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Sixteen characters at `text` into eight bytes at `out`, the bytes that `keep` keeps added
// to `sums`; gives a bit for each character that is a hex digit.
inline uint32_t decodeRecordGroup(const uint8_t* text, uint8_t* out, __m128i keep, __m128i& sums) {
  __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
  __m128i digitValue = _mm_sub_epi8(chars, _mm_set1_epi8('0'));
  __m128i letterValue = _mm_sub_epi8(_mm_or_si128(chars, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
  // Unsigned: x <= n exactly where x minus n saturates to 0.
  __m128i isDigit =
      _mm_cmpeq_epi8(_mm_subs_epu8(digitValue, _mm_set1_epi8(9)), _mm_setzero_si128());
  __m128i isLetter =
      _mm_cmpeq_epi8(_mm_subs_epu8(letterValue, _mm_set1_epi8(5)), _mm_setzero_si128());
  // A digit's letter value wraps above 0xD8, a letter's digit value is at least 0x11.
  __m128i nibbles = _mm_min_epu8(digitValue, _mm_add_epi8(letterValue, _mm_set1_epi8(10)));
  __m128i bytes = _mm_and_si128(
      _mm_or_si128(_mm_slli_epi16(nibbles, 4), _mm_srli_epi16(nibbles, 8)), _mm_set1_epi16(0xFF));
  bytes = _mm_and_si128(bytes, keep);
  sums = _mm_add_epi64(sums, _mm_sad_epu8(bytes, _mm_setzero_si128()));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(bytes, bytes));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(isDigit, isLetter)));
}

// Decodes the 2 * byteCount digits at `text` into bytes at `out` (room for byteCount
// rounded up to 8); gives their sum, or -1 when any of the characters is not a hex digit.
int32_t decodeRecordBytes(const char* text, uint32_t byteCount, uint8_t* out) {
  const auto* chars = reinterpret_cast<const uint8_t*>(text);
  uint32_t digits = 2 * byteCount;
  __m128i sums = _mm_setzero_si128();
  __m128i all = _mm_set1_epi8(-1);
  uint32_t valid = 0xFFFF;
  uint32_t at = 0;
  for (; at + 16 <= digits; at += 16)
    valid &= decodeRecordGroup(chars + at, out + at / 2, all, sums);
  if (uint32_t rest = digits - at; rest != 0) {
    __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(KEEP_BYTES.data() + 16 - rest));
    valid &= decodeRecordGroup(chars + at, out + at / 2, keep, sums) | (0xFFFFu << rest);
  }
  if ((valid & 0xFFFF) != 0xFFFF) return -1;
  return _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
}

// An Intel HEX data record after its colon, decoded and checked in one go and placed;
// NotTaken, with nothing changed, for any other record or any fault, which the field by
// field reading then tells apart.
WholeRecord placeWholeIntelRecord(const char*& cursor, const RecordState& state) {
  int32_t count = recordCount(cursor);
  if (count < 0) return WholeRecord::NotTaken;
  std::array<uint8_t, WHOLE_RECORD_LIMIT> bytes;
  uint32_t byteCount = static_cast<uint32_t>(count) + 5;
  int32_t sum = decodeRecordBytes(cursor, byteCount, bytes.data());
  if (sum < 0 || (sum & 0xFF) != 0 || bytes[3] != 0) return WholeRecord::NotTaken;
  uint32_t offset = uint32_t{bytes[1]} << 8 | bytes[2];
  uint32_t address =
      (uint32_t{state.upperLinear} << 16) + (uint32_t{state.segmentBase} << 4) + offset;
  if (!placeRecordData(address, bytes.data() + 4, static_cast<uint32_t>(count))) {
    return WholeRecord::SendFailed;
  }
  cursor += 2 * byteCount;
  return WholeRecord::Placed;
}

// An S1, S2 or S3 record after its type, with `addressBytes` of address, as the Intel
// HEX one above.
WholeRecord placeWholeSRecord(const char*& cursor, uint32_t addressBytes) {
  int32_t count = recordCount(cursor);
  if (count < static_cast<int32_t>(addressBytes) + 1) return WholeRecord::NotTaken;
  std::array<uint8_t, WHOLE_RECORD_LIMIT> bytes;
  uint32_t byteCount = static_cast<uint32_t>(count) + 1;
  int32_t sum = decodeRecordBytes(cursor, byteCount, bytes.data());
  if (sum < 0 || (sum & 0xFF) != 0xFF) return WholeRecord::NotTaken;
  // The address's bytes, most significant first, and what follows them, of which the
  // shift keeps none.
  uint32_t address = getBe32(bytes.data() + 1) >> (8 * (4 - addressBytes));
  // All ones is refused; the field by field reading says so.
  if (address == 0xFFFFFFFF) return WholeRecord::NotTaken;
  uint32_t dataCount = static_cast<uint32_t>(count) - addressBytes - 1;
  if (!placeRecordData(address, bytes.data() + 1 + addressBytes, dataCount)) {
    return WholeRecord::SendFailed;
  }
  cursor += 2 * byteCount;
  return WholeRecord::Placed;
}

#endif

// The base of an Intel HEX record of type 2 or 4.
HexStopReason readIntelBase(uint32_t count, const char*& cursor, uint8_t& sum, uint16_t& base) {
  if (count != 2) return HexStopReason::FieldNotAllowed;
  uint32_t value = parseHexDigits(4, cursor, sum);
  // FFFF cannot be told from a failed read.
  if ((value & 0xFFFF) == 0xFFFF) return fieldFailure(cursor);
  base = static_cast<uint16_t>(value);
  return LINE_READ;
}

// The fields of an Intel HEX record after its type, up to its checksum.
HexStopReason readIntelFields(uint32_t type, uint32_t count, uint32_t offset, const char*& cursor,
                              uint8_t& sum, RecordState& state) {
  switch (type) {
    case 0: {
      // Both bases apply at once, and the offset runs on past 64 KiB without wrapping.
      uint32_t address =
          (uint32_t{state.upperLinear} << 16) + (uint32_t{state.segmentBase} << 4) + offset;
      return placeDataBytes(count, address, cursor, sum);
    }
    case 1:
      return count == 0 ? LINE_READ : HexStopReason::FieldNotAllowed;
    case 2:
      return readIntelBase(count, cursor, sum, state.segmentBase);
    case 4:
      return readIntelBase(count, cursor, sum, state.upperLinear);
    default:  // 3 and 5: start addresses, read and summed but not used
      if (count != 4) return HexStopReason::FieldNotAllowed;
      if (parseHexDigits(8, cursor, sum) == HEX_DIGITS_FAILED) return fieldFailure(cursor);
      return LINE_READ;
  }
}

// An Intel HEX record; the cursor stands after the colon and is left after the record.
HexStopReason readIntelRecord(const char*& cursor, RecordState& state) {
#if HEX_READER_SSE2
  if (WholeRecord whole = placeWholeIntelRecord(cursor, state); whole != WholeRecord::NotTaken) {
    return whole == WholeRecord::Placed ? LINE_READ : HexStopReason::PassEnded;
  }
#endif
  uint8_t sum = 0;
  // The count, the offset (high byte first) and the type: four bytes in eight digits.
  uint32_t head = 0;
  if (!readEightDigits(cursor, sum, head)) return firstBadCharacter(cursor);
  uint32_t count = head & 0xFF;
  uint32_t offset = (head & 0xFF00) | (head >> 16 & 0xFF);
  uint32_t type = head >> 24;
  if (type > 5) return HexStopReason::FieldNotAllowed;
  HexStopReason fields = readIntelFields(type, count, offset, cursor, sum, state);
  if (fields != LINE_READ) return fields;
  if (parseHexDigits(2, cursor, sum) == HEX_DIGITS_FAILED) return fieldFailure(cursor);
  return sum == 0 ? LINE_READ : HexStopReason::BadChecksum;
}

// An S-record line; only S1, S2 and S3 are read, every other type is skipped unseen. The
// cursor stands on the 'S'; after a record it is left after it.
HexStopReason readSRecord(const char*& cursor) {
  uint32_t addressBytes = 0;
  switch (cursor[1]) {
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
      return LINE_READ;
  }
  cursor += 2;
#if HEX_READER_SSE2
  if (WholeRecord whole = placeWholeSRecord(cursor, addressBytes); whole != WholeRecord::NotTaken) {
    return whole == WholeRecord::Placed ? LINE_READ : HexStopReason::PassEnded;
  }
#endif
  uint8_t sum = 0;
  uint32_t count = parseHexDigits(2, cursor, sum);
  if (count == HEX_DIGITS_FAILED) return fieldFailure(cursor);
  if (count < addressBytes + 1) return HexStopReason::FieldNotAllowed;
  uint32_t address = 0;
  if (addressBytes == 4) {
    // Most significant byte first. FFFFFFFF would be a failed read for the other readers.
    uint32_t bytes = 0;
    if (!readEightDigits(cursor, sum, bytes)) return firstBadCharacter(cursor);
    address = bytes << 24 | (bytes & 0xFF00) << 8 | (bytes >> 8 & 0xFF00) | bytes >> 24;
    if (address == 0xFFFFFFFF) return HexStopReason::FieldNotAllowed;
  } else {
    address = parseHexDigits(static_cast<int>(2 * addressBytes), cursor, sum);
    if (address == HEX_DIGITS_FAILED) return fieldFailure(cursor);
  }
  HexStopReason data = placeDataBytes(count - addressBytes - 1, address, cursor, sum);
  if (data != LINE_READ) return data;
  if (parseHexDigits(2, cursor, sum) == HEX_DIGITS_FAILED) return fieldFailure(cursor);
  return sum == 0xFF ? LINE_READ : HexStopReason::BadChecksum;
}

// Reads the line at the cursor, and leaves the cursor where its line end may be looked
// for: nothing before it is a line feed.
HexStopReason readLine(const char*& cursor, RecordState& state) {
  uint8_t first = static_cast<uint8_t>(cursor[0]);
  if (first == ':') return readIntelRecord(++cursor, state);
  if (first == 'S') return readSRecord(cursor);
  // Control bytes and the upper half (a byte-order mark, a double-byte character) skip the
  // line; any other printable start is malformed.
  return first < 0x20 || first >= 0x80 ? LINE_READ : HexStopReason::UnknownStart;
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

bool readHexRecords(std::FILE* file, HexStop& stop) {
  stop = HexStop{};
  LineReader reader{file};
  RecordState state;
  for (;;) {
    if (!reader.holdPiece()) {
      stop.reason = HexStopReason::ReadError;
      return false;
    }
    if (reader.next == reader.end) return true;
    ++stop.lineNumber;
    if (stop.lineNumber % STOP_CHECK_LINES == 0 && !transferGoesOn()) {
      stop.reason = HexStopReason::PassEnded;
      return false;
    }
    const char* cursor = reader.next;
    HexStopReason line = readLine(cursor, state);
    if (line != LINE_READ) {
      stop.reason = line;
      return false;
    }
    reader.skipPiece(cursor);
  }
}

const char* hexStopText(HexStopReason reason) {
  switch (reason) {
    case HexStopReason::EndOfFile:
      return "end of file";
    case HexStopReason::UnknownStart:
      return "a line that starts with neither ':' nor 'S'";
    case HexStopReason::BadCharacter:
      return "a character that is no hex digit";
    case HexStopReason::ShortRecord:
      return "short record";
    case HexStopReason::BadChecksum:
      return "bad checksum";
    case HexStopReason::FieldNotAllowed:
      return "a record type, count or address that is not allowed";
    case HexStopReason::ReadError:
      return "read error";
    case HexStopReason::PassEnded:
      return "the link to the board ended";
  }
  return "?";
}

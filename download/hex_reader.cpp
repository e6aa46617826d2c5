#include "download/hex_reader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <span>

#include "common/wire.h"
#include "download/block_transfer.h"
#include "download/hex_digits.h"
#include "download/image_staging.h"

std::atomic<uint64_t> hexBytesRead{0};

namespace {

// Adds one to a count that stops at its largest value: beyond it a line is "at least" that.
void countOn(int32_t& count, int32_t by = 1) {
  count = count > INT32_MAX - by ? INT32_MAX : count + by;
}

// A line that was read whole: the reading goes on.
constexpr HexStopReason LINE_READ = HexStopReason::EndOfFile;

constexpr size_t LINE_PIECE_LIMIT = HEX_LINE_SIZE - 1;

// Data inside the window is sent only at the end of the file: the job looks this often
// whether it may go on, so that a long file cannot keep an ended pass's job reading.
constexpr int32_t STOP_CHECK_LINES = 4096;

// The longest stretch of a piece that a record can read: an Intel HEX record of 255 data
// bytes. Shorter than a piece, so a record never reads beyond the piece it starts.
constexpr size_t RECORD_TEXT_LIMIT = 1 + 2 + 4 + 2 + 2 * 255 + 2;
static_assert(RECORD_TEXT_LIMIT < LINE_PIECE_LIMIT);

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
  HexReading& reading;
  char* next = hexReadBuffer.data();
  char* end = hexReadBuffer.data();
  Stream stream = Stream::Open;
  int errorNumber = 0;
  uint64_t taken = 0;

  // True when a piece starts at `next`, or the text has ended (next == end); false at a
  // read error that leaves no whole line, which is lost as a line read would lose it.
  bool holdPiece() {
    while (static_cast<size_t>(end - next) < LINE_PIECE_LIMIT && stream == Stream::Open) {
      size_t available = static_cast<size_t>(end - next);
      std::memmove(hexReadBuffer.data(), next, available);
      next = hexReadBuffer.data();
      end = next + available;
      errno = 0;
      size_t got = std::fread(end, 1, HEX_READ_CHUNK, file);
      end += got;
      *end = '\0';
      taken += got;
      hexBytesRead.store(taken, std::memory_order_relaxed);
      if (got < HEX_READ_CHUNK && std::ferror(file) != 0) errorNumber = errno;
      if (got < HEX_READ_CHUNK) stream = std::ferror(file) != 0 ? Stream::Failed : Stream::Ended;
    }
    if (stream != Stream::Failed || static_cast<size_t>(end - next) >= LINE_PIECE_LIMIT) {
      return true;
    }
    return std::memchr(next, '\n', static_cast<size_t>(end - next)) != nullptr;
  }

  // Counts the piece at `next` as a line read, in pieces and in the file's lines.
  void countPiece() {
    countOn(reading.lineNumber);
    if (reading.pieceColumn == 0) countOn(reading.fileLine);
  }

  // Moves past the piece that starts at `next`; nothing in it before `from` is a line feed.
  void skipPiece(const char* from) {
    size_t available = static_cast<size_t>(end - next);
    size_t length = available < LINE_PIECE_LIMIT ? available : LINE_PIECE_LIMIT;
    size_t searched = static_cast<size_t>(from - next);
    reading.pieceColumn = 0;
    // Most lines end right after their record.
    if (searched < length && *from == '\n') {
      next += searched + 1;
      return;
    }
    const void* lineEnd = std::memchr(from, '\n', length - searched);
    if (lineEnd == nullptr) countOn(reading.pieceColumn, static_cast<int32_t>(length));
    next += lineEnd != nullptr ? static_cast<const char*>(lineEnd) - next + 1
                               : static_cast<ptrdiff_t>(length);
  }
};

// One line at hand: whether its data still goes to the run, and where a fault lies.
struct LineAtHand {
  bool placing;    // false once a check has passed a bad line, where a download stops
  HexStop& fault;  // the reason and the field of a fault
  const char* faultAt = nullptr;
};

// Hands a record's data bytes, checked whole or the ones before its fault, to the run.
bool placeRecordData(const LineAtHand& line, uint32_t address, const uint8_t* data,
                     uint32_t count) {
  if (!line.placing) return true;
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

// The position of the first character among `length` at `text` that is not a hex digit;
// `length` when they all are.
uint32_t firstNonDigit(const char* text, uint32_t length) {
  uint32_t at = 0;
  while (at < length && isHexDigit(text[at])) ++at;
  return at;
}

// A fault at the character `text[at]`, which is not a hex digit: the line's end, or a
// wrong character.
HexStopReason characterFault(LineAtHand& line, const char* text, uint32_t at, HexField field) {
  char c = text[at];
  line.faultAt = text + at;
  line.fault.field = field;
  line.fault.character = static_cast<uint8_t>(c);
  return c == '\n' || c == '\r' || c == '\0' ? HexStopReason::ShortRecord
                                             : HexStopReason::BadCharacter;
}

// A field at `text[at]` that the reader refuses: a type, a count or a value.
HexStopReason refusedField(LineAtHand& line, const char* text, uint32_t at, HexField field,
                           uint32_t found, uint32_t wanted = 0) {
  line.faultAt = text + at;
  line.fault.field = field;
  line.fault.found = found;
  line.fault.wanted = wanted;
  return HexStopReason::FieldNotAllowed;
}

// A record whose digits are all sound but do not add up to `total`: the checksum at
// `text[at]` and the one that would.
HexStopReason checksumFault(LineAtHand& line, const char* text, uint32_t at, const uint8_t* bytes,
                            uint32_t byteCount, uint8_t total) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i + 1 < byteCount; ++i) sum += bytes[i];
  line.faultAt = text + at;
  line.fault.field = HexField::Checksum;
  line.fault.found = bytes[byteCount - 1];
  line.fault.wanted = static_cast<uint8_t>(total - sum);
  return HexStopReason::BadChecksum;
}

// The byte count that an Intel HEX record of a type other than data must have.
constexpr std::array<uint32_t, 6> INTEL_COUNTS = {0, 0, 2, 4, 2, 4};

uint32_t intelValue(uint32_t count, const uint8_t* bytes) {
  return count == 2 ? uint32_t{bytes[4]} << 8 | bytes[5] : getBe32(bytes + 4);
}

// A record of types 1 to 5 as this reader takes it: the byte count its type wants, and a
// value that cannot be told from a failed read refused.
bool intelRecordSound(uint32_t type, uint32_t count, const uint8_t* bytes) {
  if (type == 0) return true;
  if (type > 5 || count != INTEL_COUNTS[type]) return false;
  return count == 0 || intelValue(count, bytes) != (count == 2 ? 0xFFFFu : 0xFFFFFFFFu);
}

// Why a decoded Intel HEX record is faulty, in the order in which its fields come; the
// data bytes before a fault in the data still go to the run.
HexStopReason diagnoseIntelRecord(LineAtHand& line, const char* text, uint32_t count,
                                  const uint8_t* bytes, uint32_t address) {
  uint32_t length = 2 * (count + 5);
  uint32_t bad = firstNonDigit(text, length);
  if (bad < 8) {
    return characterFault(line, text, bad,
                          bad < 2   ? HexField::Count
                          : bad < 6 ? HexField::Address
                                    : HexField::Type);
  }
  uint32_t type = bytes[3];
  line.fault.recordType = static_cast<uint8_t>(type);
  uint32_t fieldsEnd = 8 + 2 * count;
  if (type > 5) return refusedField(line, text, 6, HexField::Type, type);
  if (type != 0) {
    if (count != INTEL_COUNTS[type]) {
      return refusedField(line, text, 0, HexField::Count, count, INTEL_COUNTS[type]);
    }
    if (bad < fieldsEnd) return characterFault(line, text, bad, HexField::Value);
    if (!intelRecordSound(type, count, bytes)) {
      return refusedField(line, text, 8, HexField::Value, intelValue(count, bytes));
    }
  } else {
    uint32_t complete = bad < fieldsEnd ? (bad - 8) / 2 : count;
    if (!placeRecordData(line, address, bytes + 4, complete)) return HexStopReason::PassEnded;
    if (bad < fieldsEnd) return characterFault(line, text, bad, HexField::Data);
  }
  if (bad < length) return characterFault(line, text, bad, HexField::Checksum);
  return checksumFault(line, text, fieldsEnd, bytes, count + 5, 0);
}

// An Intel HEX record after its colon, decoded and checked in one go and carried out; a
// faulty one is diagnosed from the same bytes. The cursor is left after a sound record.
HexStopReason readIntelRecord(const char*& cursor, LineAtHand& line, HexReading& reading) {
  line.fault.format = ':';
  int32_t count = recordCount(cursor);
  if (count < 0)
    return characterFault(line, cursor, isHexDigit(cursor[0]) ? 1 : 0, HexField::Count);
  std::array<uint8_t, WHOLE_RECORD_LIMIT> bytes;
  uint32_t byteCount = static_cast<uint32_t>(count) + 5;
  int32_t sum = decodeRecordBytes(cursor, byteCount, bytes.data());
  uint32_t type = bytes[3];
  // Both bases apply at once, and the offset runs on past 64 KiB without wrapping.
  uint32_t address = (uint32_t{reading.upperLinear} << 16) + (uint32_t{reading.segmentBase} << 4) +
                     (uint32_t{bytes[1]} << 8 | bytes[2]);
  if (sum < 0 || (sum & 0xFF) != 0 ||
      !intelRecordSound(type, static_cast<uint32_t>(count), bytes.data())) {
    return diagnoseIntelRecord(line, cursor, static_cast<uint32_t>(count), bytes.data(), address);
  }
  cursor += 2 * byteCount;
  // Types 1, 3 and 5 (the end of file, start addresses) change nothing.
  if (type == 2) reading.segmentBase = static_cast<uint16_t>(intelValue(2, bytes.data()));
  if (type == 4) reading.upperLinear = static_cast<uint16_t>(intelValue(2, bytes.data()));
  if (type != 0) return LINE_READ;
  return placeRecordData(line, address, bytes.data() + 4, static_cast<uint32_t>(count))
             ? LINE_READ
             : HexStopReason::PassEnded;
}

// Why a decoded S1, S2 or S3 record with `addressBytes` of address is faulty, in the order
// of its fields, its count already found sound; as for Intel HEX.
HexStopReason diagnoseSRecord(LineAtHand& line, const char* text, uint32_t count,
                              uint32_t addressBytes, const uint8_t* bytes, uint32_t address) {
  uint32_t length = 2 * (count + 1);
  uint32_t bad = firstNonDigit(text, length);
  uint32_t dataAt = 2 + 2 * addressBytes;
  if (bad < dataAt) return characterFault(line, text, bad, HexField::Address);
  if (address == 0xFFFFFFFF) return refusedField(line, text, 2, HexField::Address, address);
  uint32_t dataEnd = length - 2;
  uint32_t complete = bad < dataEnd ? (bad - dataAt) / 2 : count - addressBytes - 1;
  if (!placeRecordData(line, address, bytes + 1 + addressBytes, complete)) {
    return HexStopReason::PassEnded;
  }
  if (bad < dataEnd) return characterFault(line, text, bad, HexField::Data);
  if (bad < length) return characterFault(line, text, bad, HexField::Checksum);
  return checksumFault(line, text, dataEnd, bytes, count + 1, 0xFF);
}

// An S-record line; only S1, S2 and S3 are read, every other type is skipped unseen. The
// cursor stands on the 'S'; after a sound record it is left after it.
HexStopReason readSRecord(const char*& cursor, LineAtHand& line) {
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
  line.fault.format = 'S';
  line.fault.recordType = static_cast<uint8_t>(addressBytes - 1);
  const char* text = cursor + 2;
  int32_t count = recordCount(text);
  if (count < 0) return characterFault(line, text, isHexDigit(text[0]) ? 1 : 0, HexField::Count);
  if (count < static_cast<int32_t>(addressBytes) + 1) {
    return refusedField(line, text, 0, HexField::Count, static_cast<uint32_t>(count),
                        addressBytes + 1);
  }
  std::array<uint8_t, WHOLE_RECORD_LIMIT> bytes;
  uint32_t byteCount = static_cast<uint32_t>(count) + 1;
  int32_t sum = decodeRecordBytes(text, byteCount, bytes.data());
  // The address's bytes, most significant first, and what follows them, of which the
  // shift keeps none. All ones is refused, as it cannot be told from a failed read.
  uint32_t address = getBe32(bytes.data() + 1) >> (8 * (4 - addressBytes));
  if (sum < 0 || (sum & 0xFF) != 0xFF || address == 0xFFFFFFFF) {
    return diagnoseSRecord(line, text, static_cast<uint32_t>(count), addressBytes, bytes.data(),
                           address);
  }
  cursor = text + 2 * byteCount;
  uint32_t dataCount = static_cast<uint32_t>(count) - addressBytes - 1;
  return placeRecordData(line, address, bytes.data() + 1 + addressBytes, dataCount)
             ? LINE_READ
             : HexStopReason::PassEnded;
}

// Reads the line at the cursor, and leaves the cursor where its line end may be looked
// for: nothing before it is a line feed.
HexStopReason readLine(const char*& cursor, LineAtHand& line, HexReading& reading) {
  uint8_t first = static_cast<uint8_t>(cursor[0]);
  if (first == ':') return readIntelRecord(++cursor, line, reading);
  if (first == 'S') return readSRecord(cursor, line);
  // Control bytes and the upper half (a byte-order mark, a double-byte character) skip the
  // line; any other printable start is malformed.
  if (first < 0x20 || first >= 0x80) return LINE_READ;
  line.faultAt = cursor;
  line.fault.field = HexField::Start;
  line.fault.character = first;
  return HexStopReason::UnknownStart;
}

// The stop at a bad line, with its place in the file.
HexStop badLine(const LineReader& reader, HexStopReason reason, HexStop detail,
                const char* faultAt) {
  detail.reason = reason;
  detail.lineNumber = reader.reading.lineNumber;
  detail.fileLine = reader.reading.fileLine;
  detail.column = 0;
  if (faultAt != nullptr) {
    countOn(detail.column, reader.reading.pieceColumn);
    countOn(detail.column, static_cast<int32_t>(faultAt - reader.next) + 1);
  }
  return detail;
}

}  // namespace

bool readHexRecords(std::FILE* file, HexReading& reading, HexStop& stop) {
  stop = HexStop{};
  hexBytesRead.store(0, std::memory_order_relaxed);
  LineReader reader{file, reading};
  // Made once: most lines are sound, and only a fault fills it.
  HexStop detail;
  LineAtHand line{true, detail};
  int32_t linesToCheck = STOP_CHECK_LINES;
  for (;;) {
    if (!reader.holdPiece()) {
      HexStop failed{reading.lineNumber, HexStopReason::ReadError, reading.fileLine};
      countOn(failed.fileLine);
      failed.errorNumber = reader.errorNumber;
      if (line.placing) stop = failed;
      if (reading.onBadLine != nullptr) reading.onBadLine(failed, reading.handlerContext);
      return false;
    }
    if (reader.next == reader.end) {
      if (line.placing) {
        stop = HexStop{reading.lineNumber, HexStopReason::EndOfFile, reading.fileLine};
      }
      return line.placing;
    }
    reader.countPiece();
    if (--linesToCheck == 0) {
      linesToCheck = STOP_CHECK_LINES;
      if (!transferGoesOn()) {
        if (line.placing) {
          stop = HexStop{reading.lineNumber, HexStopReason::PassEnded, reading.fileLine};
        }
        return false;
      }
    }
    const char* cursor = reader.next;
    HexStopReason result = readLine(cursor, line, reading);
    if (result == LINE_READ) {
      reader.skipPiece(cursor);
      continue;
    }
    HexStop found = badLine(reader, result, detail, line.faultAt);
    detail = HexStop{};
    line.faultAt = nullptr;
    if (line.placing) stop = found;
    if (reading.onBadLine == nullptr || result == HexStopReason::PassEnded) return false;
    reading.onBadLine(found, reading.handlerContext);
    line.placing = false;
    reader.skipPiece(reader.next);
  }
}

bool readHexRecords(std::FILE* file, HexStop& stop) {
  HexReading reading;
  return readHexRecords(file, reading, stop);
}

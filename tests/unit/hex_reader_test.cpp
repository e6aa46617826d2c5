#include "download/hex_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <climits>
#include <cstring>

#include "download/hex_diagnosis.h"
#include "download/image_staging.h"
#include "tests/unit/download_fixture.h"

namespace {

using download_test::Bytes;
using download_test::intel;
using download_test::srec;

// Far above every address below, so that each run the reader forms is sent as a block.
constexpr uint32_t FAR_WINDOW = 0x80000000;

Bytes counting(size_t n, uint8_t first = 0) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

struct FormedRun {
  uint32_t address;
  Bytes bytes;
  bool operator==(const FormedRun&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FormedRun& run) {
  return out << "{0x" << std::hex << run.address << std::dec << ", " << run.bytes.size()
             << " bytes}";
}

struct ReaderCase {
  const char* what;
  std::string text;
  bool complete;
  int32_t lineNumber;
  std::vector<FormedRun> runs;  // every run formed, in order, the one left in the RunBuffer last
};

std::string descending() {
  std::string text;
  for (uint16_t a = 3; a >= 1; --a) text += intel(0, a, {static_cast<uint8_t>(a)});
  return text;
}

// 4097 bytes at consecutive addresses: 16 records of 255 bytes and one of 17.
std::string run4097() {
  std::string text;
  Bytes all = counting(4097, 1);
  for (size_t at = 0; at < all.size(); at += 255) {
    size_t n = std::min<size_t>(255, all.size() - at);
    text +=
        intel(0, static_cast<uint16_t>(at),
              Bytes(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + n)));
  }
  return text;
}

// 4095 bytes, then a record of two whose checksum is wrong: its first byte fills the
// run, which goes out before the record proves bad; its second begins the next run.
ReaderCase fullRunInsideBadRecord() {
  std::string text;
  Bytes first = counting(4095, 1);
  for (size_t at = 0; at < first.size(); at += 255) {
    text += intel(0, static_cast<uint16_t>(at),
                  Bytes(first.begin() + static_cast<long>(at),
                        first.begin() + static_cast<long>(std::min(at + 255, first.size()))));
  }
  std::string bad = intel(0, 4095, {0xAA, 0xBB});
  bad[bad.size() - 2] ^= 1;
  first.push_back(0xAA);
  return {"a full run flushes inside a bad record",
          text + bad,
          false,
          18,
          {{0, first}, {4096, {0xBB}}}};
}

// A record padded with characters after its checksum to `width` characters before the
// line feed.
std::string padded(const std::string& record, size_t width, char pad) {
  std::string line = record.substr(0, record.size() - 1);
  return line + std::string(width - line.size(), pad) + "\n";
}

const std::vector<ReaderCase> READER_CASES = {
    // Both formats and their record types.
    {"intel data in upper case",
     ":040010001122334442\n:00000001FF\n",
     true,
     2,
     {{0x10, {0x11, 0x22, 0x33, 0x44}}}},
    {"lower and mixed case alike",
     ":04001000aabbCcDddE\n",
     true,
     1,
     {{0x10, {0xAA, 0xBB, 0xCC, 0xDD}}}},
    {"carriage return line ends and empty lines",
     "\n\r\n:0100000011EE\r\n\r\n\n:0100010022DC\r\n",
     true,
     6,
     {{0, {0x11, 0x22}}}},
    {"last line without a line end", ":0100000011EE", true, 1, {{0, {0x11}}}},
    {"byte count 0 places nothing",
     intel(0, 0x20, {}) + intel(0, 0x30, {7}),
     true,
     2,
     {{0x30, {7}}}},
    {"records after the end-of-file record are read",
     intel(0, 0, {1}) + ":00000001FF\n" + intel(0, 1, {2}),
     true,
     3,
     {{0, {1, 2}}}},
    {"end-of-file record with byte count 01 stops",
     ":0100000100FE\n" + intel(0, 0, {1}),
     false,
     1,
     {}},
    {"linear and segment bases both apply",
     intel(4, 0, {0x00, 0x01}) + intel(2, 0, {0x00, 0x10}) + intel(0, 0x0104, {9}),
     true,
     3,
     {{0x10204, {9}}}},
    {"offset runs past 64 KiB without wrapping",
     intel(0, 0xFFFE, {1, 2, 3, 4}),
     true,
     1,
     {{0xFFFE, {1, 2, 3, 4}}}},
    {"no wrap under a segment base either",
     intel(2, 0, {0x10, 0x00}) + intel(0, 0xFFFF, {5, 6}),
     true,
     2,
     {{0x1FFFF, {5, 6}}}},
    {"bases outlive end-of-file and S-records",
     intel(4, 0, {0x00, 0x02}) + ":00000001FF\n" + srec('1', 0x40, {1}) + intel(0, 0x10, {2}),
     true,
     4,
     {{0x40, {1}}, {0x20010, {2}}}},
    {"type 4 FFFF stops", intel(4, 0, {0xFF, 0xFF}) + intel(0, 0, {1}), false, 1, {}},
    {"type 2 FFFF stops", intel(0, 0, {1}) + intel(2, 0, {0xFF, 0xFF}), false, 2, {{0, {1}}}},
    {"type 2 with byte count 4 stops", intel(2, 0, {0, 0, 0, 0}), false, 1, {}},
    {"type 3 and 5 are read and not used",
     intel(3, 0, {0x12, 0x34, 0x56, 0x78}) + intel(5, 0, {0x9D, 0, 0, 0}) + intel(0, 0, {3}),
     true,
     3,
     {{0, {3}}}},
    {"type 5 FFFFFFFF stops", intel(5, 0, {0xFF, 0xFF, 0xFF, 0xFF}), false, 1, {}},
    {"type 3 with byte count 2 stops", intel(3, 0, {1, 2}), false, 1, {}},
    {"record type 6 stops", intel(6, 0, {}), false, 1, {}},
    {"checksum EE is read", ":0100000011EE\n", true, 1, {{0, {0x11}}}},
    {"checksum EF stops", ":0100000011EF\n", false, 1, {{0, {0x11}}}},
    {"count claims more than the line holds", ":0400000011EA\n", false, 1, {{0, {0x11, 0xEA}}}},
    {"zero byte inside a field", std::string(":01") + '\0' + "00000011EE\n", false, 1, {}},
    {"S1 04 0000 FF FC places FF at 0", "S1040000FFFC\n", true, 1, {{0, {0xFF}}}},
    {"S1 count 03 places nothing, checksum tested", "S1030000FC\nS1030000FB\n", false, 2, {}},
    {"S1 count 02 stops", "S1020000FD\n", false, 1, {}},
    {"S1 at FFFF is read", srec('1', 0xFFFF, {1, 2}), true, 1, {{0xFFFF, {1, 2}}}},
    {"S2 takes 24 bits", srec('2', 0xABCDEF, {1}), true, 1, {{0xABCDEF, {1}}}},
    {"S3 takes 32 bits", srec('3', 0x9D001234, {1, 2}), true, 1, {{0x9D001234, {1, 2}}}},
    {"S3 at FFFFFFFF stops", srec('3', 0xFFFFFFFF, {1}), false, 1, {}},
    {"S3 crossing the top of the address space",
     srec('3', 0xFFFFFFFE, {1, 2, 3}),
     true,
     1,
     {{0xFFFFFFFE, {1, 2, 3}}}},
    {"S-record checksum must give FF", "S1040000FFFD\n", false, 1, {{0, {0xFF}}}},
    {"S0 S5 S9 skipped whatever they hold",
     "S0zz not hex\nS5??\nS9\nS\n" + srec('1', 0, {4}),
     true,
     5,
     {{0, {4}}}},
    {"one run across records and formats",
     intel(0, 0x100, {1, 2}) + srec('1', 0x102, {3}) + srec('3', 0x103, {4}),
     true,
     3,
     {{0x100, {1, 2, 3, 4}}}},
    // What ends or skips a line by its first byte.
    {"a tab starts a skipped line", "\t:zz\n" + intel(0, 0, {1}), true, 2, {{0, {1}}}},
    {"a space stops", intel(0, 0, {1}) + " :0100000011EE\n", false, 2, {{0, {1}}}},
    {"lower-case s stops", "s1040000FFFC\n", false, 1, {}},
    {"semicolon stops", ";comment\n", false, 1, {}},
    {"hash stops", "# comment\n", false, 1, {}},
    {"DEL stops", "\x7f\n", false, 1, {}},
    {"byte-order mark loses its line",
     "\xEF\xBB\xBF" + intel(0, 0, {1}) + intel(0, 8, {2}),
     true,
     2,
     {{8, {2}}}},
    {"upper-half byte skips", "\x80xyz\n\xFF\n" + intel(0, 0, {1}), true, 3, {{0, {1}}}},
    {"zero byte at the start skips",
     std::string("\0:zz\n", 5) + intel(0, 0, {1}),
     true,
     2,
     {{0, {1}}}},
    // Runs.
    {"4097 consecutive bytes: 4096, then a new run",
     run4097(),
     true,
     17,
     {{0, counting(4096, 1)}, {4096, {static_cast<uint8_t>(4097)}}}},
    {"descending addresses: a run per byte", descending(), true, 3, {{3, {3}}, {2, {2}}, {1, {1}}}},
    {"a break flushes the run before a bad record",
     intel(0, 0, {1, 2}) + ":0101000033FF\n",
     false,
     2,
     {{0, {1, 2}}, {0x100, {0x33}}}},
    fullRunInsideBadRecord(),
    // Line pieces.
    {"598 characters and the line feed are one line",
     padded(intel(0, 0, {1}), 598, 'x') + intel(0, 1, {2}),
     true,
     2,
     {{0, {1, 2}}}},
    {"599 characters: the line feed is a piece of its own",
     padded(intel(0, 0, {1}), 599, 'x') + intel(0, 1, {2}),
     true,
     3,
     {{0, {1, 2}}}},
    {"a piece beginning with a hex digit stops",
     padded(intel(0, 0, {1}), 700, 'A'),
     false,
     2,
     {{0, {1}}}},
    {"a piece beginning with a tab is skipped",
     padded(intel(0, 0, {1}), 640, '\t'),
     true,
     2,
     {{0, {1}}}},
};

TEST(HexReader, TableOfFiles) {
  for (const ReaderCase& c : READER_CASES) {
    SCOPED_TRACE(c.what);
    fake::FakeBoard& board = fake::installFakeBoard();
    board.setDevices({{"QUAYLINK"}});
    bulkOut = usbDriver.MPUSBOpen(0, "", MPUSB_ENDPOINT2_PIPE, MP_WRITE, 0);
    transferPass = passGeneration.load();
    imageBase = FAR_WINDOW;
    resetImage();
    std::FILE* file = download_test::streamOf(c.text);
    HexStop stop{-5, HexStopReason::PassEnded};
    EXPECT_EQ(readHexRecords(file, stop), c.complete);
    std::fclose(file);
    EXPECT_EQ(stop.lineNumber, c.lineNumber);
    EXPECT_EQ(stop.reason == HexStopReason::EndOfFile, c.complete);
    std::vector<FormedRun> runs;
    for (const blocks::Block& block : blocks::decode(board.writes(fake::Endpoint::Ep2Out))) {
      runs.push_back({block.address, block.data});
    }
    if (runLength != 0) {
      runs.push_back({runAddress, Bytes(RunBuffer.begin(), RunBuffer.begin() + runLength)});
    }
    EXPECT_EQ(runs, c.runs);
    // Every byte the reader placed counts in the download's figures, run on in place or not.
    size_t placed = 0;
    for (const FormedRun& run : c.runs) placed += run.bytes.size();
    EXPECT_EQ(stagedBytes, placed);
  }
}

// Reads `text` with the window far above it; gives where and why the reading ended.
HexStop stopOf(const std::string& text, bool passEnded = false) {
  fake::installBoardWithOpenPipes();
  transferPass = passGeneration.load() - (passEnded ? 1 : 0);
  imageBase = FAR_WINDOW;
  resetImage();
  std::FILE* file = download_test::streamOf(text);
  HexStop stop{-5, HexStopReason::PassEnded};
  readHexRecords(file, stop);
  std::fclose(file);
  return stop;
}

struct StopCase {
  const char* what;
  std::string text;
  int32_t lineNumber;
  HexStopReason reason;
};

const std::vector<StopCase> STOP_CASES = {
    {"read to the end", intel(0, 0, {1}) + intel(1, 0, {}), 2, HexStopReason::EndOfFile},
    {"a comment line", intel(0, 0, {1}) + "# note\n", 2, HexStopReason::UnknownStart},
    {"a letter beyond F in the data", ":020000001G11DC\n", 1, HexStopReason::BadCharacter},
    {"a wrong first digit of a pair", ":02000000G111DC\n", 1, HexStopReason::BadCharacter},
    {"a space in the count", ": 1000000\n", 1, HexStopReason::BadCharacter},
    {"a zero byte in the type",
     std::string(":010000\0"
                 "011EE\n",
                 14),
     1, HexStopReason::ShortRecord},
    {"fewer data bytes than the count", ":04000000AABB\n", 1, HexStopReason::ShortRecord},
    {"line end inside a pair", ":04000000AABBC\n", 1, HexStopReason::ShortRecord},
    {"carriage return before the checksum", ":0100000011\r\n", 1, HexStopReason::ShortRecord},
    {"the file ends inside the record", ":0100000011", 1, HexStopReason::ShortRecord},
    {"Intel checksum", ":0100000011EF\n", 1, HexStopReason::BadChecksum},
    {"S1 checksum", "S1040000FFFD\n", 1, HexStopReason::BadChecksum},
    {"Intel type 6", ":00000006FA\n", 1, HexStopReason::FieldNotAllowed},
    {"end record with a count", ":0100000100FE\n", 1, HexStopReason::FieldNotAllowed},
    {"linear base FFFF", ":02000004FFFFFC\n", 1, HexStopReason::FieldNotAllowed},
    {"linear base with a bad digit", ":02000004FFFGFC\n", 1, HexStopReason::BadCharacter},
    {"start address FFFFFFFF", ":04000005FFFFFFFFFB\n", 1, HexStopReason::FieldNotAllowed},
    {"S1 count below the address", "S1020000FD\n", 1, HexStopReason::FieldNotAllowed},
    {"S3 address FFFFFFFF", "S305FFFFFFFF01FA\n", 1, HexStopReason::FieldNotAllowed},
    {"S3 address cut by the line end", "S305FFFF\n", 1, HexStopReason::ShortRecord},
};

TEST(HexReader, StopSaysWhereAndWhy) {
  for (const StopCase& c : STOP_CASES) {
    SCOPED_TRACE(c.what);
    HexStop stop = stopOf(c.text);
    EXPECT_EQ(stop.lineNumber, c.lineNumber);
    EXPECT_EQ(stop.reason, c.reason);
  }
}

TEST(HexReader, StopAtABlockThatCouldNotBeSent) {
  // The second record breaks the run, whose block can no longer go out.
  HexStop stop = stopOf(intel(0, 0, {1}) + intel(0, 8, {2}) + intel(0, 9, {3}), true);
  EXPECT_EQ(stop.lineNumber, 2);
  EXPECT_EQ(stop.reason, HexStopReason::PassEnded);
}

// Every byte value at each place of the data of a record of 12 bytes, which the reader
// takes as a step of eight bytes and one of four: a hex digit of either case gives its
// value, anything else stops the record at its pair, with the bytes before that pair in
// the run.
TEST(HexReader, EveryCharacterInEveryPlaceOfTheSteps) {
  constexpr int DATA_BYTES = 12;
  const char* digits = "0123456789abcdef";
  for (int place = 0; place < 2 * DATA_BYTES; ++place) {
    for (int value = 0; value < 256; ++value) {
      SCOPED_TRACE(testing::Message() << "character " << value << " at " << place);
      char c = static_cast<char>(value);
      const char* found = value != 0 ? std::strchr(digits, std::tolower(value)) : nullptr;
      Bytes data(DATA_BYTES, 0x00);
      if (found != nullptr) {
        int digit = static_cast<int>(found - digits);
        data[static_cast<size_t>(place / 2)] =
            static_cast<uint8_t>(place % 2 == 0 ? digit << 4 : digit);
      }
      std::string text = intel(0, 0, data);
      text[static_cast<size_t>(9 + place)] = c;
      HexStop stop = stopOf(text);
      if (found != nullptr) {
        EXPECT_EQ(stop.reason, HexStopReason::EndOfFile);
        EXPECT_EQ(Bytes(RunBuffer.begin(), RunBuffer.begin() + runLength), data);
        continue;
      }
      bool lineEnd = c == '\n' || c == '\r' || c == '\0';
      EXPECT_EQ(stop.reason, lineEnd ? HexStopReason::ShortRecord : HexStopReason::BadCharacter);
      EXPECT_EQ(stop.lineNumber, 1);
      EXPECT_EQ(runLength, static_cast<uint32_t>(place / 2));
    }
  }
}

// Every byte value at every place of records after their count, from the address to the
// checksum, with whole steps of sixteen digits, a part step, or only a part: a digit
// that changes the record breaks its checksum, anything but a digit stops it there, and
// the same digit in either case reads as it did.
TEST(HexReader, EveryCharacterInEveryPlaceOfAWholeRecord) {
  struct Record {
    std::string text;
    size_t firstPlace;  // after the count
  };
  const std::vector<Record> records = {
      {intel(0, 0x1234, counting(11, 0x35)), 3},      // 32 digits
      {intel(0, 0x0100, counting(12, 0xF0)), 3},      // 34 digits
      {srec('3', 0x12345678, counting(7, 0x9A)), 4},  // 26 digits
      {srec('1', 0xBEEF, counting(5, 0x40)), 4},      // 18 digits
      {srec('2', 0xABCDEF, {}), 4},                   // 10 digits
  };
  for (const Record& record : records) {
    // The line feed is the last character.
    for (size_t place = record.firstPlace; place + 1 < record.text.size(); ++place) {
      // The type is a field of its own.
      if (record.text[0] == ':' && (place == 7 || place == 8)) continue;
      char there = record.text[place];
      for (int value = 0; value < 256; ++value) {
        SCOPED_TRACE(testing::Message()
                     << record.text << " character " << value << " at " << place);
        std::string text = record.text;
        text[place] = static_cast<char>(value);
        bool digit = std::isxdigit(value) != 0;
        bool same = digit && std::toupper(value) == there;
        bool lineEnd = value == '\n' || value == '\r' || value == 0;
        HexStopReason expected = same      ? HexStopReason::EndOfFile
                                 : digit   ? HexStopReason::BadChecksum
                                 : lineEnd ? HexStopReason::ShortRecord
                                           : HexStopReason::BadCharacter;
        EXPECT_EQ(stopOf(text).reason, expected);
      }
    }
  }
}

struct DigitCase {
  const char* text;
  int count;
  uint32_t value;
  uint32_t sum;    // recordSum after the call, from 0x10, modulo 256
  ptrdiff_t used;  // characters the cursor moved on
};

const std::vector<DigitCase> DIGIT_CASES = {
    {"00", 2, 0x00, 0x10, 2},
    {"fF", 2, 0xFF, 0x0F, 2},
    {"1234", 4, 0x1234, 0x10 + 0x12 + 0x34, 4},
    {"abcdef", 6, 0xABCDEF, 0x10 + 0xAB + 0xCD + 0xEF, 6},
    {"9D001234", 8, 0x9D001234, 0x10 + 0x9D + 0x00 + 0x12 + 0x34, 8},
    {"FFFFFFFF", 8, 0xFFFFFFFF, 0x10 + 4 * 0xFF, 8},
    {"12G4", 4, HEX_DIGITS_FAILED, 0x10 + 0x12, 3},
    {"1\n", 2, HEX_DIGITS_FAILED, 0x10, 2},
    {"g0", 2, HEX_DIGITS_FAILED, 0x10, 1},
    {" 1", 2, HEX_DIGITS_FAILED, 0x10, 1},
    {"", 2, HEX_DIGITS_FAILED, 0x10, 1},
};

TEST(HexReader, ParseHexDigits) {
  for (const DigitCase& c : DIGIT_CASES) {
    SCOPED_TRACE(c.text);
    const char* cursor = c.text;
    uint8_t sum = 0x10;
    EXPECT_EQ(parseHexDigits(c.count, cursor, sum), c.value);
    EXPECT_EQ(sum, c.sum & 0xFF);
    EXPECT_EQ(cursor - c.text, c.used);
  }
}

TEST(HexReader, ReadErrorGivesFalseWithTheLinesBefore) {
  // A stream opened for writing only fails its first read.
  std::FILE* writeOnly = std::fopen("/dev/null", "w");
  ASSERT_NE(writeOnly, nullptr);
  HexStop stop{-5, HexStopReason::EndOfFile};
  resetImage();
  EXPECT_FALSE(readHexRecords(writeOnly, stop));
  EXPECT_EQ(stop.lineNumber, 0);
  EXPECT_EQ(stop.reason, HexStopReason::ReadError);
  std::fclose(writeOnly);
}

TEST(HexReader, LongFilesCrossReadChunksIntact) {
  // Lines of 43 characters do not divide the reader's chunks, so records straddle them.
  std::string text;
  Bytes expected;
  for (uint32_t at = 0; at < 0x30000; at += 16) {
    Bytes data = counting(16, static_cast<uint8_t>(at >> 4));
    text += srec('2', at, data);
    expected.insert(expected.end(), data.begin(), data.end());
  }
  fake::FakeBoard& board = fake::installBoardWithOpenPipes();
  transferPass = passGeneration.load();
  imageBase = FAR_WINDOW;
  resetImage();
  std::FILE* file = download_test::streamOf(text);
  HexStop stop;
  EXPECT_TRUE(readHexRecords(file, stop));
  std::fclose(file);
  EXPECT_EQ(stop.lineNumber, 0x3000);
  Bytes received;
  for (const blocks::Block& block : blocks::decode(board.writes(fake::Endpoint::Ep2Out))) {
    EXPECT_EQ(block.address, received.size());
    received.insert(received.end(), block.data.begin(), block.data.end());
  }
  received.insert(received.end(), RunBuffer.begin(), RunBuffer.begin() + runLength);
  EXPECT_EQ(received, expected);
}

}  // namespace

namespace {

TEST(HexReader, RecordCutShortAtTheVeryEndOfTheReadBuffer) {
  // Shaped for the reader's chunks: the first ends inside a 598-character line, and the
  // second, one byte short of a chunk, ends the file with a data record cut off in the
  // middle of a pair, so that its last piece ends as far into the buffer as any can and
  // the four-byte steps read past its end.
  constexpr size_t chunk = HEX_READ_CHUNK;
  std::string text(chunk - 598, '\n');
  text += '\t';
  text.append(597, 'y');
  text += '\n';
  std::string last = ":FF000000";
  last.append(83, '1');
  text.append(chunk - 1 - 1 - last.size(), '\n');
  text += last;
  ASSERT_EQ(text.size(), chunk + chunk - 1);
  fake::installBoardWithOpenPipes();
  transferPass = passGeneration.load();
  imageBase = FAR_WINDOW;
  resetImage();
  std::FILE* file = download_test::streamOf(text);
  HexStop stop;
  EXPECT_FALSE(readHexRecords(file, stop));
  std::fclose(file);
  EXPECT_EQ(stop.lineNumber,
            static_cast<int32_t>(chunk - 598 + 1 + (chunk - 1 - 1 - last.size()) + 1));
  EXPECT_EQ(stop.reason, HexStopReason::ShortRecord);
  EXPECT_EQ(runLength, 41u);
  EXPECT_EQ(Bytes(RunBuffer.begin(), RunBuffer.begin() + 41), Bytes(41, 0x11));
}

}  // namespace

namespace {

// Reads `text` as a check does, with every bad line collected; gives the first stop.
struct CheckedFile {
  bool complete;
  HexStop first;
  std::vector<HexStop> badLines;
};

void collectBadLine(const HexStop& stop, void* lines) {
  static_cast<std::vector<HexStop>*>(lines)->push_back(stop);
}

CheckedFile checkText(const std::string& text, HexReading reading = {}) {
  fake::installBoardWithOpenPipes();
  transferPass = passGeneration.load();
  imageBase = FAR_WINDOW;
  resetImage();
  CheckedFile checked{};
  reading.onBadLine = collectBadLine;
  reading.handlerContext = &checked.badLines;
  std::FILE* file = download_test::streamOf(text);
  checked.complete = readHexRecords(file, reading, checked.first);
  std::fclose(file);
  return checked;
}

std::string diagnosticOf(const HexStop& stop) {
  std::array<char, HEX_DIAGNOSTIC_SIZE> line;
  return formatHexDiagnostic("f.hex", stop, line);
}

struct DiagnosticCase {
  std::string text;
  const char* diagnostic;
};

// Each fault at its column and in its field, in the order in which the fields come; a
// checksum names the one that adds up.
const std::vector<DiagnosticCase> DIAGNOSTIC_CASES = {
    {"\n# note\n", "f.hex:2:1: error: a line starts with ':' or 'S', not with '#'"},
    {" :00000001FF\n", "f.hex:1:1: error: a line starts with ':' or 'S', not with ' '"},
    {":0100000011EF\n", "f.hex:1:12: error: bad checksum EF, expected EE"},
    {"S1040000FFFD\n", "f.hex:1:11: error: bad checksum FD, expected FC"},
    {":020000001G11DC\n", "f.hex:1:11: error: 'G' in the data is no hex digit"},
    {":0G\n", "f.hex:1:3: error: 'G' in the byte count is no hex digit"},
    {":01000\n", "f.hex:1:7: error: short record: the line ends in the address"},
    {":0100000011\r\n", "f.hex:1:12: error: short record: the line ends in the checksum"},
    {":04000000AABB\n", "f.hex:1:14: error: short record: the line ends in the data"},
    {std::string(":01\0\n", 5), "f.hex:1:4: error: short record: the line ends in the address"},
    {":0100000\x01"
     "00FE\n",
     "f.hex:1:9: error: 0x01 in the record type is no hex digit"},
    // The type comes before the byte count's test, and that before the value.
    {":01000006G0FE\n", "f.hex:1:8: error: record type 06 is not one of 00 to 05"},
    {":0100000100FE\n", "f.hex:1:2: error: byte count 01, but a record of type 01 has 00"},
    {":02000004FFFFFC\n", "f.hex:1:10: error: the extended linear address FFFF is not allowed"},
    {":02000002FFFFFE\n", "f.hex:1:10: error: the extended segment address FFFF is not allowed"},
    {":04000005FFFFFFFFFB\n", "f.hex:1:10: error: the start address FFFFFFFF is not allowed"},
    {":02000004FFFGFC\n", "f.hex:1:13: error: 'G' in the extended linear address is no hex digit"},
    {"S1020000FD\n", "f.hex:1:3: error: byte count 02 is below 03, the least of an S1 record"},
    {"S305FFFFFFFF01FA\n", "f.hex:1:5: error: the address FFFFFFFF is not allowed"},
    {"S305FFFF\n", "f.hex:1:9: error: short record: the line ends in the address"},
    {"S1050000zz00\n", "f.hex:1:9: error: 'z' in the data is no hex digit"},
    // A piece of a long line is in that line, at its own column.
    {std::string(":0100000011EE") + std::string(700, 'x') + "\n",
     "f.hex:1:600: error: a line starts with ':' or 'S', not with 'x'"},
};

TEST(HexReader, EachFaultIsDiagnosedAtItsColumnWithWhatItHeld) {
  for (const DiagnosticCase& c : DIAGNOSTIC_CASES) {
    SCOPED_TRACE(c.text);
    CheckedFile checked = checkText(c.text);
    EXPECT_FALSE(checked.complete);
    ASSERT_EQ(checked.badLines.size(), 1u);
    EXPECT_EQ(diagnosticOf(checked.badLines[0]), c.diagnostic);
    EXPECT_EQ(diagnosticOf(checked.first), c.diagnostic) << "a download stops at it";
  }
}

// A check reads on to the end and hears of every bad line, but places nothing after the
// first, where a download stops: the run holds what the download's would.
TEST(HexReader, ACheckHearsOfEveryBadLineAndPlacesNothingAfterTheFirst) {
  std::string text = intel(0, 0, {1, 2}) + ":0100020033FF\n" + intel(0, 3, {4}) + "junk\n" +
                     intel(4, 0, {0x00, 0x01}) + ":00000001FE\n";
  CheckedFile checked = checkText(text);
  EXPECT_FALSE(checked.complete);
  std::vector<std::string> told;
  for (const HexStop& stop : checked.badLines) told.push_back(diagnosticOf(stop));
  EXPECT_EQ(told, (std::vector<std::string>{"f.hex:2:12: error: bad checksum FF, expected CA",
                                            "f.hex:4:1: error: a line starts with ':' or 'S', "
                                            "not with 'j'",
                                            "f.hex:6:10: error: bad checksum FE, expected FF"}));
  EXPECT_EQ(checked.first.lineNumber, 2);
  EXPECT_EQ(Bytes(RunBuffer.begin(), RunBuffer.begin() + runLength), (Bytes{1, 2, 0x33}));
  EXPECT_EQ(stagedBytes, 3u);
}

// Past 2^31 - 1 lines the counts stay at the largest value, and the line is told as that
// one or a later one; started near the top, as no test can read 2 GiB of lines.
TEST(HexReader, LineCountsStopAtTheirLargestValue) {
  HexReading reading;
  reading.lineNumber = INT32_MAX - 2;
  reading.fileLine = INT32_MAX - 2;
  CheckedFile checked = checkText("\n\n\n\n" + intel(0, 0, {1}) + "?\n", reading);
  ASSERT_EQ(checked.badLines.size(), 1u);
  EXPECT_EQ(checked.first.lineNumber, INT32_MAX);
  EXPECT_EQ(checked.first.fileLine, INT32_MAX);
  EXPECT_EQ(diagnosticOf(checked.first),
            "f.hex:2147483647:1: error: a line starts with ':' or 'S', not with '?' (at this "
            "line or a later one)");
  EXPECT_EQ(runLength, 1u) << "the lines past the top are still read";
}

// The look at the pass comes every 4096 lines also once the count has stopped growing.
TEST(HexReader, AnEndedPassStopsTheReadingPastTheLargestLine) {
  HexReading reading;
  reading.lineNumber = INT32_MAX - 10;
  fake::installBoardWithOpenPipes();
  transferPass = passGeneration.load() - 1;
  resetImage();
  std::FILE* file = download_test::streamOf(std::string(5000, '\n'));
  HexStop stop;
  EXPECT_FALSE(readHexRecords(file, reading, stop));
  std::fclose(file);
  EXPECT_EQ(stop.reason, HexStopReason::PassEnded);
}

}  // namespace

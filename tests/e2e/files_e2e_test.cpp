// The file and SVF requests seen from the wire: what the board sends, what comes back,
// and what lands on the host's disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/board_requests.h"
#include "common/messages.h"
#include "common/wire.h"
#include "tests/e2e/host_harness.h"
#include "tests/support/fake_board.h"

namespace {

using vboard::Bytes;

using board_requests::fileRequest;
using board_requests::openRequest;
using fake::bytesOf;

// Pairs bytes low byte first, as the SVF blocks carry their words, so 07 00 becomes 7. An odd last
// byte has no partner and is left out.
std::vector<uint16_t> wordsOf(const Bytes& bytes) {
  std::vector<uint16_t> words;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) words.push_back(getLe16(bytes.data() + i));
  return words;
}

// Each test starts with the host already serving: the pending read on endpoint 1 means that it
// waits for a request.
class Files : public e2e::HostTest {
 protected:
  void SetUp() override {
    e2e::HostTest::SetUp();
    startHost({"blink.hex"});
    ASSERT_TRUE(board().waitForPendingRead(1)) << output();
  }

  // A missing or short reply has already failed the test in reply(); INT32_MIN then stands in for
  // the word, a value that none of these tests expects, so the word is not decoded from too few
  // bytes.
  int32_t replyWord() {
    Bytes word = reply(REPLY_WORD_SIZE);
    return word.size() == REPLY_WORD_SIZE ? getLeSigned32(word.data()) : INT32_MIN;
  }
  int32_t ask(const RequestPacket& packet) {
    send(packet);
    return replyWord();
  }
  // The data follows its request as a separate transfer on endpoint 1. The host sends no reply
  // word to a write, so a test sees the result only through a later seek, a read or the file
  // itself.
  void write(int32_t descriptor, const Bytes& data) {
    send(fileRequest(REQ_WRITE, descriptor, static_cast<uint32_t>(data.size())));
    ASSERT_TRUE(board().send(1, data)) << "the host did not take the data";
  }
  Bytes read(int32_t descriptor, uint32_t length) {
    send(fileRequest(REQ_READ, descriptor, length));
    return reply(length);
  }
  // Binary mode keeps CR LF visible to the comparison. A file that cannot be opened gives an empty
  // string.
  std::string onDisk(const std::string& name) {
    std::ifstream in(workDir() / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

// Text mode stores LF as CR LF and undoes it on reading, while seek positions count the bytes in
// the file. Binary mode must leave both LF and CR LF as they are.
TEST_F(Files, WrittenInTextAndBinaryModeSoughtAndReadBack) {
  int32_t text = ask(openRequest(OPEN_ACCESS_WRITE | OPEN_CREATE, "text.txt"));
  ASSERT_GE(text, 3);
  write(text, bytesOf("a\nb"));
  // Offset 0 from the current position only asks where it is: the three bytes sent became a, CR,
  // LF, b, hence 4.
  EXPECT_EQ(ask(fileRequest(REQ_SEEK, text, 0, 1)), 4) << "positions count file bytes";
  EXPECT_EQ(ask(fileRequest(REQ_CLOSE, text)), 0);

  int32_t binary =
      ask(openRequest(OPEN_ACCESS_WRITE | OPEN_BINARY | OPEN_CREATE | OPEN_TRUNCATE, "data.bin"));
  ASSERT_GE(binary, 3);
  write(binary, bytesOf("x\ny\r\n"));
  EXPECT_EQ(ask(fileRequest(REQ_CLOSE, binary)), 0);

  int32_t again = ask(openRequest(0x00, "text.txt"));  // access 0: read and write
  ASSERT_GE(again, 3);
  EXPECT_EQ(ask(fileRequest(REQ_SEEK, again, 0, 2)), 4);
  // The offset travels in the unsigned length field, so -3 is sent as its two's complement. From
  // position 4 it leads to 1, the CR, and the next three raw bytes are CR, LF, b.
  EXPECT_EQ(ask(fileRequest(REQ_SEEK, again, static_cast<uint32_t>(-3), 1)), 1);
  // CR LF from the position on reaches the board as LF; the byte that it gave up keeps
  // the raw one, as the translation works in place.
  EXPECT_EQ(read(again, 3), bytesOf("\nbb"));
  EXPECT_EQ(ask(fileRequest(REQ_CLOSE, again)), 0);
  // The host must have ended before its files are compared.
  endRun();
  EXPECT_EQ(onDisk("text.txt"), "a\r\nb");
  EXPECT_EQ(onDisk("data.bin"), "x\ny\r\n");
}

TEST_F(Files, TenThousandBytesEachWay) {
  Bytes data(10000);
  // 13 * i alone would repeat every 256 bytes; i / 256 shifts each stretch by one, so byte 0 is 0
  // and byte 256 is 1. A lost or repeated stretch of 256 bytes therefore shows.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 256);
  int32_t fd = ask(openRequest(OPEN_ACCESS_BOTH | OPEN_BINARY | OPEN_CREATE, "big.bin"));
  ASSERT_GE(fd, 3);
  write(fd, data);
  // The write left the position at 10000, so reading back needs a return to the start.
  EXPECT_EQ(ask(fileRequest(REQ_SEEK, fd, 0, 0)), 0);
  EXPECT_EQ(read(fd, 10000), data);
  EXPECT_EQ(ask(fileRequest(REQ_CLOSE, fd)), 0);
  endRun();
  EXPECT_EQ(bytesOf(onDisk("big.bin")), data);
}

// Printed text and file writes take different requests but must come out in the order sent. Text
// still held in a print buffer when the write goes out would change that order.
TEST_F(Files, WriteToStandardOutputKeepsItsPlaceAmongPrintedText) {
  send(board_requests::printRequest("printed, "));
  write(1, bytesOf("written, "));
  send(board_requests::printRequest("printed again\n"));
  write(2, bytesOf("to standard error\n"));
  endRun();
  EXPECT_EQ(output(), "printed, written, printed again\nto standard error\n");
}

TEST_F(Files, DemonstrationFirmwareMakesItsRoundTrip) {
  std::string log;
  std::FILE* logFile = std::tmpfile();
  ASSERT_NE(logFile, nullptr);
  // The firmware steps take the board's part here, and the last of them ends the run; the test
  // therefore waits for the exit itself instead of calling endRun(), which would send a second
  // REQ_END.
  vboard::FirmwareRun run{board(), logFile, vboard::DEFAULT_WAIT, {}, false};
  constexpr vboard::StepRow steps[] = {{"file round trip", vboard::fileRoundTrip},
                                       {"end the run", vboard::endRun}};
  EXPECT_TRUE(vboard::runFirmware(run, steps));
  std::rewind(logFile);
  for (int c = std::fgetc(logFile); c != EOF; c = std::fgetc(logFile)) log += static_cast<char>(c);
  std::fclose(logFile);
  EXPECT_NE(log.find("read back the same line"), std::string::npos) << log;
  EXPECT_EQ(waitForExit(), 0) << output();
  EXPECT_EQ(onDisk("brine-board.txt"), "written by the board\r\n");
}

using board_requests::svfRequest;

// Each line holds its own number, so a word tells which line it came from.
std::string numberedSvf(size_t lines, std::initializer_list<size_t> markers) {
  std::string text;
  for (size_t number = 1; number <= lines; ++number) {
    if (std::find(markers.begin(), markers.end(), number) != markers.end()) {
      text += "SIR 10 TDI (2F4);\n";
      continue;
    }
    char line[32];
    std::snprintf(line, sizeof line, "SDR 16 TDI (%04zX);\n", number & 0xFFFF);
    text += line;
  }
  return text;
}

// The words of a block come from every second line: first 7 and count 3 give 7, 9, 11.
std::vector<uint16_t> wordsFromLine(size_t first, size_t count) {
  std::vector<uint16_t> words;
  for (size_t i = 0; i < count; ++i) words.push_back(static_cast<uint16_t>(first + 2 * i));
  return words;
}

// The first block takes 6912 words from lines M + 2 to M + 13824. A marker at M + 13826 starts the
// second block two lines later, at M + 13828, and its 512 words end at M + 14850, within the 15000
// lines. A marker one line earlier, at M + 13825, is passed over and the second block is zeros.
TEST_F(Files, SvfBlocksFollowTheirMarkers) {
  constexpr size_t M = 5;
  writeFile("tested.svf", numberedSvf(15000, {M, M + 13826}));
  writeFile("skipped.svf", numberedSvf(15000, {M, M + 13825}));

  EXPECT_EQ(ask(svfRequest("skipped.svf")), 1);
  std::optional<Bytes> first = board().takeBulk(13824);
  std::optional<Bytes> second = board().takeBulk(1024);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(wordsOf(*first), wordsFromLine(M + 2, 6912));
  EXPECT_EQ(wordsOf(*second), std::vector<uint16_t>(512, 0)) << "a marker inside the block";

  EXPECT_EQ(ask(svfRequest("tested.svf")), 1);
  first = board().takeBulk(13824);
  second = board().takeBulk(1024);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(wordsOf(*first), wordsFromLine(M + 2, 6912));
  EXPECT_EQ(wordsOf(*second), wordsFromLine(M + 13828, 512));
  EXPECT_EQ((*first)[0], M + 2) << "least significant byte first";
  endRun();
  // Counted after the host's exit, when no more can arrive: each request sent its two blocks and
  // nothing else.
  EXPECT_EQ(board().unreadBytes(2), 0u);
}

TEST_F(Files, MissingSvfFileIsNamedAndNothingFollows) {
  EXPECT_EQ(ask(svfRequest("absent.svf")), 0);
  endRun();
  EXPECT_EQ(board().unreadBytes(2), 0u);
  std::string message = messageText(Message::SvfFileOpenFailed).english;
  message.replace(message.find("%s"), 2, "absent.svf");
  EXPECT_EQ(output(), message);
}

// Target bytes of the download fixture: never a run of the SVF words' pattern.
uint8_t downloadByte(uint32_t address) {
  return static_cast<uint8_t>((address * 7 + (address >> 12)) % 0xA0);
}

// Intel HEX of `size` bytes from address 0, 32 to a record.
std::string downloadHex(uint32_t size) {
  std::string hex;
  char line[96];
  for (uint32_t address = 0; address < size; address += 32) {
    // A data record holds only 16 address bits, so each 64 KiB begins with a record of the upper
    // 16. At 0x10000 the sum is 2 + 4 + 0 + 1 = 7 and the checksum F9.
    if (address % 0x10000 == 0) {
      uint8_t high = static_cast<uint8_t>(address >> 24), low = static_cast<uint8_t>(address >> 16);
      std::snprintf(line, sizeof line, ":02000004%02X%02X%02X\n", high, low,
                    static_cast<uint8_t>(-(2 + 4 + high + low)));
      hex += line;
    }
    // Starts the checksum with the count and both address bytes; the cast drops higher bits, and
    // the record type 00 adds nothing.
    uint8_t sum = static_cast<uint8_t>(32 + (address >> 8) + address);
    std::snprintf(line, sizeof line, ":20%04X00", address & 0xFFFF);
    hex += line;
    for (uint32_t i = 0; i < 32; ++i) {
      uint8_t byte = downloadByte(address + i);
      sum = static_cast<uint8_t>(sum + byte);
      std::snprintf(line, sizeof line, "%02X", byte);
      hex += line;
    }
    std::snprintf(line, sizeof line, "%02X\n", static_cast<uint8_t>(-sum));
    hex += line;
  }
  return hex + ":00000001FF\n";
}

TEST_F(Files, SvfWordsDuringADownloadNeverFallInsideABlock) {
  constexpr uint32_t DATA_SIZE = 1024 * 1024;  // outside the window: blocks while reading
  constexpr uint32_t IMAGE_BASE = 0x10000000;  // so that the empty block ends it
  constexpr uint8_t PATTERN = 0xA5;
  writeFile("big.hex", downloadHex(DATA_SIZE));
  std::string svf = "SIR 10 TDI (2F4);\n";
  for (size_t i = 0; i < 2 * 6912 + 8; ++i) svf += i % 2 ? "SDR 16 TDI (A5A5);\n" : "x\n";
  svf += "SIR 10 TDI (2F4);\n";
  for (size_t i = 0; i < 2 * 512 + 4; ++i) svf += "SDR 16 TDI (A5A5);\n";
  writeFile("words.svf", svf);

  send(board_requests::downloadRequest(IMAGE_BASE, "big.hex"));
  EXPECT_EQ(ask(svfRequest("words.svf")), 1);

  // The stream on endpoint 2: whole blocks, and the SVF pair whole between two of them.
  constexpr size_t SVF_BYTES = 13824 + 1024;
  uint32_t nextAddress = 0;
  size_t blocksBeforeWords = 0;
  bool wordsSeen = false;
  for (;;) {
    std::optional<Bytes> header = board().takeBulk(PACKET_SIZE, std::chrono::seconds(20));
    ASSERT_TRUE(header) << "the stream stopped after address " << nextAddress;
    uint32_t address = getLe32(header->data());
    uint32_t length = getLe32(header->data() + 4);
    // Block addresses stay within the 1 MiB image, so this value can only be the start of the SVF
    // words.
    if (address == 0xA5A5A5A5u) {
      ASSERT_FALSE(wordsSeen) << "one request, one pair of blocks";
      std::optional<Bytes> rest = board().takeBulk(SVF_BYTES - PACKET_SIZE);
      ASSERT_TRUE(rest);
      rest->insert(rest->begin(), header->begin(), header->end());
      ASSERT_EQ(*rest, Bytes(SVF_BYTES, PATTERN)) << "the SVF words were broken up";
      wordsSeen = true;
      continue;
    }
    // The first data block also has address 0, but its length is not 0.
    if (address == 0 && length == 0 && nextAddress == DATA_SIZE) break;  // the empty block
    ASSERT_EQ(address, nextAddress) << "a block was broken up";
    ASSERT_GT(length, 0u);
    ASSERT_LE(length, 4096u);
    Bytes data(header->begin() + 8, header->end());
    // The first packet holds 8 header bytes and 56 of data; the rest comes in whole 64-byte
    // packets. A length of 4096 leaves 4040, rounded up to 4096, so the last 56 bytes are padding
    // and are not compared.
    size_t continuation = length > 56 ? (length - 56 + 63) / 64 * 64 : 0;
    if (continuation > 0) {
      std::optional<Bytes> more = board().takeBulk(continuation);
      ASSERT_TRUE(more);
      data.insert(data.end(), more->begin(), more->end());
    }
    for (uint32_t i = 0; i < length; ++i) {
      ASSERT_EQ(data[i], downloadByte(address + i)) << "block at " << address << ", byte " << i;
    }
    nextAddress += length;
    // Only printed, not checked, as the count depends on timing.
    if (!wordsSeen) ++blocksBeforeWords;
  }
  EXPECT_TRUE(wordsSeen) << "the SVF words came after the download had ended";
  std::printf("the SVF words came after %zu blocks of the download\n", blocksBeforeWords);
  endRun();
  EXPECT_EQ(board().unreadBytes(2), 0u);
}

}  // namespace

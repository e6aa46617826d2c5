/*
 * Runs the request loop against a fake board and checks what file requests do to the files and to
 * the replies. A test queues packets and data on the board, serveRequests works through them up to
 * REQ_END, and the replies are taken from the writes recorded on Ep1Out. Those writes add up over
 * a test, so the helpers count them first and look only at what came after. Reads go through the
 * global fileBuffer, which tests fill with a marker byte to tell file bytes from leftovers.
 */
#include "service/file_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/board_requests.h"
#include "common/shared_state.h"
#include "common/wire.h"
#include "link/driver_table.h"
#include "link/pipes.h"
#include "platform/files.h"
#include "service/request_loop.h"
#include "tests/support/fake_board.h"
#include "tests/support/temp_folder.h"

namespace {

using fake::Bytes;
using fake::Endpoint;

using board_requests::fileRequest;
using board_requests::openRequest;
using fake::bytesOf;

class FileService : public ::testing::Test {
 protected:
  void SetUp() override {
    board = &fake::installBoardWithOpenPipes();
    // The buffer is global and outlives a test. Zeroing it here gives the bytes past the end of a
    // short read a known value, as the four zeros in TextWriteSeekAndReadBack need.
    fileBuffer.fill(0);
  }

  // Serves what was queued, up to REQ_END; gives every reply written on cmdOut.
  std::vector<Bytes> serve() {
    board->queueRequest(board_requests::request(REQ_END));
    EXPECT_EQ(serveRequests(), 0);
    std::vector<Bytes> replies = board->writes(Endpoint::Ep1Out);
    servedReplies = replies.size();
    return replies;
  }

  // Serves one request that answers with a reply word, and gives the word.
  int32_t replyWordOf(const RequestPacket& packet) {
    // With three replies already recorded, exactly four must be there afterwards, and the last is
    // the answer.
    size_t before = board->writes(Endpoint::Ep1Out).size();
    board->queueRequest(packet);
    board->queueRequest(board_requests::request(REQ_END));
    EXPECT_EQ(serveRequests(), 0);
    std::vector<Bytes> replies = board->writes(Endpoint::Ep1Out);
    // An ASSERT cannot be used in a function that returns a value, so the failure is added by
    // hand. The 0 given back also fails the callers' test for a descriptor of at least 3.
    if (replies.size() != before + 1 || replies.back().size() != REPLY_WORD_SIZE) {
      ADD_FAILURE() << "expected one reply word";
      return 0;
    }
    // Read as signed, so that a failure arrives as -1.
    return getLeSigned32(replies.back().data());
  }

  int32_t openFile(uint8_t flags, const std::string& name) {
    return replyWordOf(openRequest(flags, folder.file(name)));
  }

  // The packet announces the length and the bytes follow it, so both are taken from the same data.
  // A write has no reply word, which is why this does not go through replyWordOf.
  void writeFile(int32_t descriptor, const Bytes& data) {
    board->queueRequest(fileRequest(REQ_WRITE, descriptor, static_cast<uint32_t>(data.size())));
    board->queueData(data);
    serve();
  }

  // The reply to a REQ_READ, joined.
  Bytes readFile(int32_t descriptor, uint32_t length) {
    // A long read is answered in several writes. Those from this index on belong to it, and joined
    // in order they give the data.
    size_t before = board->writes(Endpoint::Ep1Out).size();
    board->queueRequest(fileRequest(REQ_READ, descriptor, length));
    serve();
    std::vector<Bytes> replies = board->writes(Endpoint::Ep1Out);
    Bytes joined;
    for (size_t i = before; i < replies.size(); ++i) {
      joined.insert(joined.end(), replies[i].begin(), replies[i].end());
    }
    return joined;
  }

  fake::FakeBoard* board = nullptr;
  // gtest builds a new fixture for each test, so files of one test are not seen by the next.
  fake::TempFolder folder;
  size_t servedReplies = 0;
};

// The low two bits choose the access, and 0 and 3 both give read and write. 0x66 and 0x66 | 0x88
// give the same flags, so bits 0x08 and 0x80 count for nothing.
TEST(OpenFlags, TranslateBitByBit) {
  struct Case {
    uint8_t bits;
    int flags;
  } cases[] = {
      {0x00, FILE_OPEN_RDWR},
      {0x01, FILE_OPEN_RDONLY},
      {0x02, FILE_OPEN_WRONLY},
      {0x03, FILE_OPEN_RDWR},
      {0x66, FILE_OPEN_WRONLY | FILE_OPEN_BINARY | FILE_OPEN_CREAT | FILE_OPEN_TRUNC},
      {0x66 | 0x88, FILE_OPEN_WRONLY | FILE_OPEN_BINARY | FILE_OPEN_CREAT | FILE_OPEN_TRUNC},
      {0x11, FILE_OPEN_RDONLY | FILE_OPEN_APPEND},
      {0xFF,
       FILE_OPEN_RDWR | FILE_OPEN_BINARY | FILE_OPEN_APPEND | FILE_OPEN_CREAT | FILE_OPEN_TRUNC},
  };
  // The cast makes a failure print a number, as a uint8_t would be printed as a character.
  for (const Case& c : cases) EXPECT_EQ(translateOpenFlags(c.bits), c.flags) << int(c.bits);
}

// Without OPEN_BINARY a line feed is stored as CR LF: the three bytes sent become four in the
// file, and a seek to the end gives 4.
TEST_F(FileService, TextWriteSeekAndReadBack) {
  int32_t fd = openFile(OPEN_ACCESS_WRITE | OPEN_CREATE, "text.txt");
  ASSERT_GE(fd, 3);
  writeFile(fd, bytesOf("a\nb"));
  EXPECT_EQ(replyWordOf(fileRequest(REQ_SEEK, fd, 0, 2)), 4) << "positions count file bytes";
  EXPECT_EQ(replyWordOf(fileRequest(REQ_CLOSE, fd)), 0);
  EXPECT_EQ(folder.read("text.txt"), "a\r\nb");

  fd = openFile(0x00, "text.txt");  // access 0: read and write
  ASSERT_GE(fd, 3);
  Bytes reply = readFile(fd, 8);
  // Translated in place: the byte that CR LF gave up still holds the raw 'b'.
  EXPECT_EQ(reply, Bytes({'a', '\n', 'b', 'b', 0, 0, 0, 0}));
  // The offset travels as 0xFFFFFFFF and is taken as -1, so one byte back from the end at 4 is 3,
  // where the 'b' stands.
  EXPECT_EQ(replyWordOf(fileRequest(REQ_SEEK, fd, static_cast<uint32_t>(-1), 2)), 3);
  EXPECT_EQ(readFile(fd, 1), Bytes({'b'}));
  EXPECT_EQ(replyWordOf(fileRequest(REQ_CLOSE, fd)), 0);
  EXPECT_EQ(replyWordOf(fileRequest(REQ_CLOSE, fd)), -1) << "closed once only";
}

TEST_F(FileService, CreatedFileCanBeReadAndWrittenAgain) {
  // The mask belongs to the whole process. It is set so that the mode does not depend on who runs
  // the test (0666 less 022 is 0644), and put back before an ASSERT can leave the function.
  mode_t old = umask(022);
  int32_t fd = openFile(OPEN_ACCESS_WRITE | OPEN_BINARY | OPEN_CREATE | OPEN_TRUNCATE, "made.bin");
  umask(old);
  ASSERT_GE(fd, 3);
  EXPECT_EQ(replyWordOf(fileRequest(REQ_CLOSE, fd)), 0);
  struct stat info {};
  ASSERT_EQ(stat(folder.file("made.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// From position 40 of 50 only ten bytes are left for a read of 100. The other 90 are what the
// buffer held, here 0xEE.
TEST_F(FileService, ShortReadSendsTheWholeLengthWithTheFileFirst) {
  std::string contents(50, 'x');
  for (size_t i = 40; i < 50; ++i) contents[i] = static_cast<char>('0' + i - 40);
  folder.write("short.bin", contents);
  fileBuffer.fill(0xEE);  // what an earlier transfer left
  int32_t fd = openFile(OPEN_ACCESS_READ | OPEN_BINARY, "short.bin");
  ASSERT_GE(fd, 3);
  EXPECT_EQ(replyWordOf(fileRequest(REQ_SEEK, fd, 40, 0)), 40);
  Bytes reply = readFile(fd, 100);
  ASSERT_EQ(reply.size(), 100u);
  EXPECT_EQ(std::string(reply.begin(), reply.begin() + 10), "0123456789");
  EXPECT_EQ(Bytes(reply.begin() + 10, reply.end()), Bytes(90, 0xEE));
  // A move of 0 from the current position tells where the read left it: 50, not the 140 that was
  // asked for.
  EXPECT_EQ(replyWordOf(fileRequest(REQ_SEEK, fd, 0, 1)), 50) << "now at the end";
  EXPECT_EQ(replyWordOf(fileRequest(REQ_CLOSE, fd)), 0);
}

TEST_F(FileService, LongTransfersGoInPiecesOfTheBuffersSize) {
  Bytes data(10000);
  // i * 7 alone repeats every 256 bytes, so all pieces would begin alike. The second term sets
  // them apart: byte 0 is 0, byte 4096 is 16 and byte 8192 is 32, so a swapped or repeated piece
  // shows.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  int32_t fd = openFile(OPEN_ACCESS_WRITE | OPEN_BINARY | OPEN_CREATE, "long.bin");
  ASSERT_GE(fd, 3);
  writeFile(fd, data);
  EXPECT_EQ(replyWordOf(fileRequest(REQ_CLOSE, fd)), 0);
  std::string written = folder.read("long.bin");
  EXPECT_EQ(Bytes(written.begin(), written.end()), data);

  fd = openFile(OPEN_ACCESS_READ | OPEN_BINARY, "long.bin");
  ASSERT_GE(fd, 3);
  size_t before = board->writes(Endpoint::Ep1Out).size();
  EXPECT_EQ(readFile(fd, 10000), data);
  std::vector<Bytes> replies = board->writes(Endpoint::Ep1Out);
  // Fatal, because the lines below index into these three replies.
  ASSERT_EQ(replies.size(), before + 3);
  EXPECT_EQ(replies[before].size(), FILE_BUFFER_SIZE);
  EXPECT_EQ(replies[before + 2].size(), 10000 - 2 * FILE_BUFFER_SIZE);
  EXPECT_EQ(replyWordOf(fileRequest(REQ_CLOSE, fd)), 0);
}

TEST_F(FileService, LongReadPastTheEndStopsReadingAfterTheShortPiece) {
  folder.write("five.bin", std::string(5000, 'f'));
  fileBuffer.fill(0xEE);
  int32_t fd = openFile(OPEN_ACCESS_READ | OPEN_BINARY, "five.bin");
  ASSERT_GE(fd, 3);
  Bytes reply = readFile(fd, 10000);
  ASSERT_EQ(reply.size(), 10000u);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 5000), Bytes(5000, 'f'));
  // The second piece held 904 file bytes over the first piece's; the third is sent as it stands.
  EXPECT_EQ(Bytes(reply.begin() + 8192, reply.end()), Bytes(reply.begin(), reply.begin() + 1808));
  EXPECT_EQ(replyWordOf(fileRequest(REQ_CLOSE, fd)), 0);
}

// Each replyWordOf also expects serveRequests to reach REQ_END and return 0, so a failure that
// ended the loop would show too.
TEST_F(FileService, FailuresAnswerMinusOneAndTheLoopGoesOn) {
  EXPECT_EQ(openFile(OPEN_ACCESS_READ, "missing.txt"), -1);
  EXPECT_EQ(openFile(OPEN_ACCESS_READ | OPEN_CREATE, "no-such-folder/x"), -1);
  EXPECT_EQ(replyWordOf(fileRequest(REQ_CLOSE, -1)), -1);
  EXPECT_EQ(replyWordOf(fileRequest(REQ_SEEK, -1, 0, 0)), -1);

  folder.write("ten.bin", "0123456789");
  int32_t fd = openFile(OPEN_ACCESS_READ | OPEN_BINARY, "ten.bin");
  ASSERT_GE(fd, 3);
  // The order of the good seeks matters: 3 from the start, then 2 further gives 5. From the end of
  // ten bytes, -2 gives 8, and 20 lies past the end and is still accepted.
  struct Seek {
    int32_t offset;
    int32_t origin;
    int32_t reply;
  } seeks[] = {{-1, 0, -1}, {-11, 2, -1}, {0, 3, -1}, {0, 4, -1}, {0, -1, -1},
               {3, 0, 3},   {2, 1, 5},    {-2, 2, 8}, {20, 0, 20}};
  for (const Seek& s : seeks) {
    EXPECT_EQ(replyWordOf(fileRequest(REQ_SEEK, fd, static_cast<uint32_t>(s.offset), s.origin)),
              s.reply)
        << s.offset << " from " << s.origin;
  }
  EXPECT_EQ(replyWordOf(fileRequest(REQ_CLOSE, fd)), 0);
}

TEST_F(FileService, ANameThatFillsItsFieldHasNoZero) {
  std::string name = folder.file("");
  // The subtraction below is unsigned and would wrap for a longer folder name.
  ASSERT_LT(name.size(), 50u);
  name += std::string(62 - name.size(), 'n');
  // write takes a name relative to the folder, so the path and its slash are cut off.
  folder.write(name.substr(folder.path().string().size() + 1), "x");
  RequestPacket packet = openRequest(OPEN_ACCESS_READ, name);
  ASSERT_NE(packet.bytes[PACKET_SIZE - 1], 0);
  int32_t fd = replyWordOf(packet);
  EXPECT_GE(fd, 3);
  EXPECT_EQ(replyWordOf(fileRequest(REQ_CLOSE, fd)), 0);
}

// The data is two close requests. If the loop left it in the queue, each would be answered with -1
// and there would be replies.
TEST_F(FileService, WriteOnABadDescriptorStillTakesItsData) {
  // Data that would answer if it were taken for a request.
  RequestPacket close = fileRequest(REQ_CLOSE, -1);
  // Sized up front: GCC 12 at -O2 misreads a growing insert as out of bounds.
  Bytes data(2 * PACKET_SIZE);
  std::copy(close.bytes.begin(), close.bytes.end(), data.begin());
  std::copy(close.bytes.begin(), close.bytes.end(), data.begin() + PACKET_SIZE);
  board->queueRequest(fileRequest(REQ_WRITE, 77, static_cast<uint32_t>(data.size())));
  board->queueData(data);
  EXPECT_TRUE(serve().empty());
}

// The board waits for the length it asked for, so 70 bytes go out although nothing was read, and a
// length of 0 adds none.
TEST_F(FileService, ReadOnABadDescriptorStillSendsTheLength) {
  fileBuffer.fill(0x5A);
  EXPECT_EQ(readFile(-1, 70), Bytes(70, 0x5A));
  EXPECT_TRUE(readFile(-1, 0).empty());
}

// Captured output is buffered by the C library, while a write to descriptor 1 goes past that
// buffer. Unless the buffer is flushed first, the second text would come before the first.
TEST_F(FileService, WriteToStandardOutputFollowsThePrintedText) {
  testing::internal::CaptureStdout();
  std::fputs("printed first, ", stdout);
  writeFile(1, bytesOf("written second\n"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "printed first, written second\n");
}

// The test opens this file itself, so its descriptor is valid in the process but not one a request
// opened. Since fputs may only fill a buffer, a descriptor closed by the request would show at
// fclose and in the contents.
TEST_F(FileService, DescriptorsTheBoardDidNotOpenAreOutOfReach) {
  std::FILE* own = std::fopen(folder.file("own.txt").c_str(), "w");
  ASSERT_NE(own, nullptr);
  int descriptor = fileno(own);
  EXPECT_EQ(replyWordOf(fileRequest(REQ_SEEK, descriptor, 0, 0)), -1);
  EXPECT_EQ(replyWordOf(fileRequest(REQ_CLOSE, descriptor)), -1);
  EXPECT_GE(std::fputs("still open", own), 0);
  EXPECT_EQ(std::fclose(own), 0);
  EXPECT_EQ(folder.read("own.txt"), "still open");
}

}  // namespace

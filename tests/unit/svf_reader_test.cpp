/*
 * Feeds small and large SVF files through serveRequests and checks the reply word and the two
 * blocks of 16-bit words sent on bulkOut. Most files are built from numbered lines, so each word
 * received names the line it was read from and a shift by one line shows at once. The two block
 * buffers are global and keep their contents between requests; the tests fill them with known
 * patterns to tell words that were read from words left alone. The last two tests use a second
 * thread to check that both blocks go out under one hold of bulkOutLock.
 */
#include "svf/svf_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/board_requests.h"
#include "common/shared_state.h"
#include "common/wire.h"
#include "link/driver_table.h"
#include "link/pipes.h"
#include "service/request_loop.h"
#include "tests/support/fake_board.h"
#include "tests/support/temp_folder.h"

namespace {

using fake::Bytes;
using fake::Endpoint;

// The only line text the reader takes as a marker; the first value stands two lines below it.
constexpr const char* MARKER_LINE = "SIR 10 TDI (2F4);\n";

// Every line holds its own line number as the value, so a word tells which line it came from.
std::vector<std::string> numberedLines(size_t count) {
  std::vector<std::string> lines(count + 1);  // lines[0] unused: numbers start at 1
  for (size_t number = 1; number <= count; ++number) {
    char text[32];
    std::snprintf(text, sizeof text, "SDR 16 TDI (%04zX);\n", number & 0xFFFF);
    lines[number] = text;
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (size_t i = 1; i < lines.size(); ++i) all += lines[i];
  return all;
}

// Joins bytes in pairs, low byte first; an odd byte at the end would be left out.
std::vector<uint16_t> wordsOf(const Bytes& bytes) {
  std::vector<uint16_t> words;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) words.push_back(getLe16(bytes.data() + i));
  return words;
}

using board_requests::svfRequest;

class SvfReader : public ::testing::Test {
 protected:
  void SetUp() override {
    board = &fake::installBoardWithOpenPipes();
    // Two different patterns, so an unread word also shows which block it belongs to.
    svfFirstBlock.fill(0xA1A1);
    svfSecondBlock.fill(0xB2B2);
  }

  struct Answer {
    // Neither of the reader's answers, 0 and 1, so it remains recognisable when no proper reply
    // arrived.
    int32_t reply = -2;
    std::vector<Bytes> blocks;  // the writes on bulkOut
  };

  // Serves one request and returns just what that request caused. The board's record keeps growing
  // within a test, so the counts taken beforehand separate the new writes from the old.
  Answer request(const std::string& name) {
    size_t repliesBefore = board->writes(Endpoint::Ep1Out).size();
    size_t blocksBefore = board->writes(Endpoint::Ep2Out).size();
    board->queueRequest(svfRequest(name));
    board->queueRequest(board_requests::request(REQ_END));
    EXPECT_EQ(serveRequests(), 0);
    Answer answer;
    std::vector<Bytes> replies = board->writes(Endpoint::Ep1Out);
    // A second reply or one of the wrong size leaves -2, which the caller's comparison then
    // reports.
    if (replies.size() == repliesBefore + 1 && replies.back().size() == REPLY_WORD_SIZE) {
      answer.reply = getLeSigned32(replies.back().data());
    }
    std::vector<Bytes> blocks = board->writes(Endpoint::Ep2Out);
    answer.blocks.assign(blocks.begin() + static_cast<long>(blocksBefore), blocks.end());
    return answer;
  }

  Answer requestFile(const std::string& contents) {
    folder.write("data.svf", contents);
    return request(folder.file("data.svf"));
  }

  fake::FakeBoard* board = nullptr;
  fake::TempFolder folder;
};

// Words from the marker's line + 2, + 4, ...
std::vector<uint16_t> wordsFromLine(size_t first, size_t count) {
  std::vector<uint16_t> words;
  for (size_t i = 0; i < count; ++i) words.push_back(static_cast<uint16_t>(first + 2 * i));
  return words;
}

TEST_F(SvfReader, BothBlocksFollowTheirMarkersOnEverySecondLine) {
  struct Case {
    size_t secondMarker;  // line numbers, the first marker being line 1
    size_t thirdMarker;   // 0 for none
    size_t secondFrom;    // the second block's first value line, 0 when it stays unread
  } cases[] = {
      {1 + 13826, 0, 1 + 13828},      // tested straight after the first block
      {1 + 13825, 0, 0},              // still inside the first block: an ordinary line
      {1 + 13825, 15001, 15003},      // the next marker after it serves
      {1 + 13830, 16500, 1 + 13832},  // a marker after both blocks is ignored
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = numberedLines(17000);
    lines[1] = MARKER_LINE;
    lines[c.secondMarker] = MARKER_LINE;
    if (c.thirdMarker != 0) lines[c.thirdMarker] = MARKER_LINE;
    // An earlier case has filled this block, and the case without a second marker expects the
    // pattern. The first block needs no refill, since each case overwrites it whole.
    svfSecondBlock.fill(0xB2B2);
    Answer answer = requestFile(joined(lines));
    EXPECT_EQ(answer.reply, 1);
    ASSERT_EQ(answer.blocks.size(), 2u);
    ASSERT_EQ(answer.blocks[0].size(), 13824u);
    ASSERT_EQ(answer.blocks[1].size(), 1024u);
    EXPECT_EQ(wordsOf(answer.blocks[0]), wordsFromLine(3, SVF_FIRST_WORDS)) << c.secondMarker;
    std::vector<uint16_t> second =
        c.secondFrom == 0 ? std::vector<uint16_t>(512, 0xB2B2) : wordsFromLine(c.secondFrom, 512);
    EXPECT_EQ(wordsOf(answer.blocks[1]), second) << c.secondMarker;
  }
}

// Parsing takes an optional sign and 0x prefix, skips leading spaces and stops at the first
// character that is no digit. Of the 32-bit result the low 16 bits are kept: 12345 gives 2345 and
// -1 gives FFFF. A line that ends before column 12 gives 0.
TEST_F(SvfReader, ValueLinesReadAsBase16FromColumn12) {
  const char* values[][2] = {
      {"SDR 16 TDI (00FF);\n", "00FF"},
      {"SDR 16 TDI (12345)\n", "2345"},
      {"SDR 16 TDI (0x1f)\n", "001F"},
      {"XXXXXXXXXXXX  7b;\n", "007B"},
      {"SDR 16 TDI (-1)\n", "FFFF"},
      {"SDR 16 TDI ()\n", "0000"},
      {"short\n", "0000"},
      {"SDR 16 TDI \n", "0000"},
      {"SDR 16 TDI (123456789)\n", "FFFF"},  // saturates as a 32-bit number
      {"SDR 16 TDI (-FFFFFFFFF)\n", "0000"},
  };
  std::string file = MARKER_LINE;
  std::vector<uint16_t> expected(SVF_FIRST_WORDS, 0xA1A1);  // the file ends early
  size_t i = 0;
  for (auto& value : values) {
    // The filler takes the line between two values, which is passed over without being parsed.
    file += std::string("skipped\n") + value[0];
    expected[i++] = static_cast<uint16_t>(std::stoul(value[1], nullptr, 16));
  }
  Answer answer = requestFile(file);
  EXPECT_EQ(answer.reply, 1);
  ASSERT_EQ(answer.blocks.size(), 2u);
  EXPECT_EQ(answer.blocks[0][0], 0xFF) << "least significant byte first";
  EXPECT_EQ(answer.blocks[0][1], 0x00);
  EXPECT_EQ(wordsOf(answer.blocks[0]), expected);
  EXPECT_EQ(wordsOf(answer.blocks[1]), std::vector<uint16_t>(512, 0xB2B2));
}

TEST_F(SvfReader, ALongLineCountsAsOneLinePerPiece) {
  std::vector<std::string> lines = numberedLines(14000);
  lines[1] = MARKER_LINE;
  // 17 characters, 282 times 'x' and the line end make 300, too long for one piece; the reader
  // takes it as two.
  lines[5] = "SDR 16 TDI (0005)" + std::string(300 - 18, 'x') + "\n";
  Answer answer = requestFile(joined(lines));
  ASSERT_EQ(answer.blocks.size(), 2u);
  std::vector<uint16_t> words = wordsOf(answer.blocks[0]);
  EXPECT_EQ(words[0], 3);
  EXPECT_EQ(words[1], 5);
  EXPECT_EQ(words[2], 6) << "every later value line lies one line earlier";
  EXPECT_EQ(words[SVF_FIRST_WORDS - 1], 2 + 2 * (SVF_FIRST_WORDS - 1));
}

// Four near misses: a leading space, lower case, another digit and no closing bracket. Each is
// followed two lines later by a nonzero digit at column 12, so a marker wrongly accepted would put
// a value from 1 to 4 into the first block.
TEST_F(SvfReader, MarkerMustStandExactlyAtTheLinesStart) {
  std::string file =
      " SIR 10 TDI (2F4)\nx\n0123456789ab1\n"
      "sir 10 tdi (2f4)\nx\n0123456789ab2\n"
      "SIR 10 TDI (2F5)\nx\n0123456789ab3\n"
      "SIR 10 TDI (2F4\nx\n0123456789ab4\n";
  Answer answer = requestFile(file);
  EXPECT_EQ(answer.reply, 1);
  ASSERT_EQ(answer.blocks.size(), 2u);
  EXPECT_EQ(wordsOf(answer.blocks[0]), std::vector<uint16_t>(SVF_FIRST_WORDS, 0xA1A1));
  EXPECT_EQ(wordsOf(answer.blocks[1]), std::vector<uint16_t>(512, 0xB2B2));
}

// The first request loads both blocks with line numbers; the second finds no marker, still replies
// 1 and must send the same contents again.
TEST_F(SvfReader, AFileWithoutMarkersSendsTheBlocksAsTheyStood) {
  std::vector<std::string> lines = numberedLines(14500);
  lines[1] = MARKER_LINE;
  lines[1 + 13826] = MARKER_LINE;
  Answer first = requestFile(joined(lines));
  ASSERT_EQ(first.blocks.size(), 2u);
  folder.write("plain.svf", "SDR 16 TDI (1234);\nRUNTEST 10 TCK;\n");
  Answer second = request(folder.file("plain.svf"));
  EXPECT_EQ(second.reply, 1);
  EXPECT_EQ(second.blocks, first.blocks);
}

TEST_F(SvfReader, AMissingFileIsNamedAndNothingGoesOnBulkOut) {
  std::string name = folder.file("") + std::string(63, 'm');
  // With no terminator inside the packet, the name must be ended by the packet's size; the checks
  // on the printed text and on transferName would show a character too many or too few.
  name.resize(63);  // fills bytes 1 to 63, with no zero among them
  testing::internal::CaptureStdout();
  Answer answer = request(name);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(answer.reply, 0);
  EXPECT_TRUE(answer.blocks.empty());
  EXPECT_NE(printed.find("SVF"), std::string::npos);
  EXPECT_NE(printed.find("(" + name + ")"), std::string::npos) << printed;
  EXPECT_EQ(std::string(transferName.data()), name);
}

TEST_F(SvfReader, BothBlocksGoOutUnderOneHoldOfTheBulkOutLock) {
  folder.write("data.svf", std::string(MARKER_LINE) + "x\nSDR 16 TDI (BEEF);\n");
  // The test plays the other sender: it owns the lock before the loop starts, so the loop has to
  // block at bulkOut.
  std::unique_lock held(bulkOutLock);
  board->queueRequest(svfRequest(folder.file("data.svf")));
  board->queueRequest(board_requests::request(REQ_END));
  int result = -2;
  std::thread loop([&] { result = serveRequests(); });
  // The reply does not wait for the lock. Seeing it first proves that the request has been served
  // up to the blocks, so the silence on Ep2Out that follows means waiting and not a slow start.
  EXPECT_TRUE(board->waitForWrites(Endpoint::Ep1Out, 1));
  EXPECT_FALSE(board->waitForWrites(Endpoint::Ep2Out, 1, std::chrono::milliseconds(200)))
      << "sent while another transfer held bulkOut";
  held.unlock();
  EXPECT_TRUE(board->waitForWrites(Endpoint::Ep2Out, 2));
  // result is written by the other thread without a lock, so it may be read only after the join.
  loop.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(wordsOf(board->writes(Endpoint::Ep2Out)[0])[0], 0xBEEF);
}

// A sender that waits for bulkOut from the moment the first block is written takes it
// only after the second. The moment between two holds would be short, so the request is
// served many times over, each time with a sender polling for the lock.
TEST_F(SvfReader, NoOtherSenderGetsBetweenTheTwoBlocks) {
  folder.write("data.svf", std::string(MARKER_LINE) + "x\nSDR 16 TDI (BEEF);\n");
  const Bytes marker(64, 0x5A);
  constexpr int ROUNDS = 50;
  for (int round = 0; round < ROUNDS; ++round) {
    std::atomic<bool> claimed{false};
    std::atomic<bool> polling{false};
    std::thread competitor;
    // Starts the competitor at the first write on Ep2Out. The exchange on claimed lets one call
    // through; the second block and the competitor's own packet also arrive here and must not
    // start another thread.
    board->afterWrite = [&](Endpoint endpoint) {
      if (endpoint != Endpoint::Ep2Out || claimed.exchange(true)) return;
      competitor = std::thread([&] {
        polling = true;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!bulkOutLock.try_lock()) {
          // Gives up after five seconds, so a lock that is never released shows as a wrong number
          // of writes and not as a hang.
          if (std::chrono::steady_clock::now() > deadline) return;
        }
        uint32_t transferred = 0;
        usbDriver.MPUSBWrite(bulkOut.load(), marker.data(), 64, &transferred, MPUSB_INFINITE);
        bulkOutLock.unlock();
      });
      while (!polling) std::this_thread::yield();
    };
    size_t before = board->writes(Endpoint::Ep2Out).size();
    board->queueRequest(svfRequest(folder.file("data.svf")));
    board->queueRequest(board_requests::request(REQ_END));
    EXPECT_EQ(serveRequests(), 0);
    // Joining waits for the competitor's packet to be recorded, and must come before the thread
    // object and the flags it uses go out of scope at the end of the round.
    if (competitor.joinable()) competitor.join();
    // The hook refers to this round's local variables, so it must not outlive them.
    board->afterWrite = nullptr;
    std::vector<Bytes> blocks = board->writes(Endpoint::Ep2Out);
    // Two blocks and the competitor's 64-byte packet, in that order. A packet that slipped between
    // them would stand at before + 1, where 1024 bytes are expected.
    ASSERT_EQ(blocks.size(), before + 3);
    ASSERT_EQ(blocks[before + 1].size(), 1024u)
        << "another sender's packet between the two blocks, round " << round;
    EXPECT_EQ(blocks[before + 2], marker);
  }
}

}  // namespace

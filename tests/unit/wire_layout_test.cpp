// Golden layouts of everything the host and the board exchange, written out as literal
// offsets and bytes. Nothing here takes an offset, a size or a code from the headers
// that the host and the boards share, so a field moved there fails here.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/shared_state.h"
#include "download/download_job.h"
#include "link/pipes.h"
#include "service/request_loop.h"
#include "startup/command_line.h"
#include "tests/support/fake_board.h"
#include "tests/support/temp_folder.h"

namespace {

using fake::Bytes;
using fake::Endpoint;

// Bytes placed at literal offsets of an otherwise zero request.
using Field = std::pair<size_t, Bytes>;

RequestPacket packetOf(const std::vector<Field>& fields) {
  RequestPacket packet;
  for (const auto& [offset, bytes] : fields) {
    for (size_t k = 0; k < bytes.size(); ++k) packet.bytes.at(offset + k) = bytes[k];
  }
  return packet;
}

Bytes textOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

Bytes le32(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

const RequestPacket END_REQUEST = packetOf({{0, {0x08}}});

class RequestLayout : public ::testing::Test {
 protected:
  void SetUp() override { board = &fake::installBoardWithOpenPipes(); }

  // Serves the requests (payload bytes after a request go with it) and REQ_END; gives
  // the replies they wrote on endpoint 1.
  std::vector<Bytes> serve(const std::vector<std::pair<RequestPacket, Bytes>>& requests) {
    size_t before = board->writes(Endpoint::Ep1Out).size();
    for (const auto& [packet, payload] : requests) {
      board->queueRequest(packet);
      if (!payload.empty()) board->queueData(payload);
    }
    board->queueRequest(END_REQUEST);
    EXPECT_EQ(serveRequests(), 0);
    std::vector<Bytes> replies = board->writes(Endpoint::Ep1Out);
    return std::vector<Bytes>(replies.begin() + static_cast<long>(before), replies.end());
  }

  Bytes replyTo(const RequestPacket& packet, const Bytes& payload = {}) {
    std::vector<Bytes> replies = serve({{packet, payload}});
    if (replies.size() != 1) {
      ADD_FAILURE() << "expected one reply, got " << replies.size();
      return {};
    }
    return replies[0];
  }

  // Opens a file by REQ_OPEN (flags at 1, name from 2) and gives its descriptor.
  uint8_t openFile(uint8_t flags, const std::string& name) {
    Bytes reply = replyTo(packetOf({{0, {0x00}}, {1, {flags}}, {2, textOf(folder.file(name))}}));
    EXPECT_EQ(reply.size(), 4u);
    EXPECT_TRUE(reply.size() == 4 && reply[0] >= 3 && reply[1] == 0 && reply[2] == 0 &&
                reply[3] == 0)
        << "the descriptor, least significant byte first";
    return reply.empty() ? 0 : reply[0];
  }

  fake::FakeBoard* board = nullptr;
  fake::TempFolder folder;
};

// REQ_OPEN 0, REQ_WRITE 3, REQ_SEEK 4, REQ_READ 2 and REQ_CLOSE 1: descriptor at 4, length
// or offset at 8, seek origin at 12, all least significant byte first.
TEST_F(RequestLayout, FileRequestFields) {
  // 0x66: write only, binary, created, truncated.
  uint8_t fd = openFile(0x66, "golden.bin");
  EXPECT_TRUE(
      serve({{packetOf({{0, {0x03}}, {4, {fd}}, {8, {0x06}}}), textOf("abc\nde")}}).empty());
  EXPECT_EQ(folder.read("golden.bin"), "abc\nde");
  // Offset -2 from the end (origin 2), then 1 from the start (origin 0), 1 on (origin 1).
  EXPECT_EQ(replyTo(packetOf({{0, {0x04}}, {4, {fd}}, {8, le32(0xFFFFFFFE)}, {12, {0x02}}})),
            le32(4));
  EXPECT_EQ(replyTo(packetOf({{0, {0x04}}, {4, {fd}}, {8, {0x01}}, {12, {0x00}}})), le32(1));
  EXPECT_EQ(replyTo(packetOf({{0, {0x04}}, {4, {fd}}, {8, {0x01}}, {12, {0x01}}})), le32(2));
  EXPECT_EQ(replyTo(packetOf({{0, {0x01}}, {4, {fd}}})), le32(0));
  EXPECT_EQ(replyTo(packetOf({{0, {0x01}}, {4, {fd}}})), le32(0xFFFFFFFF));

  // 0x05: read only, binary.
  fd = openFile(0x05, "golden.bin");
  EXPECT_EQ(replyTo(packetOf({{0, {0x04}}, {4, {fd}}, {8, {0x02}}})), le32(2));
  EXPECT_EQ(replyTo(packetOf({{0, {0x02}}, {4, {fd}}, {8, {0x03}}})), textOf("c\nd"));
  EXPECT_EQ(replyTo(packetOf({{0, {0x01}}, {4, {fd}}})), le32(0));
}

// Byte 1 of REQ_OPEN: bits 0-1 access (1 read, 2 write, else both), 0x04 binary, 0x10
// append, 0x20 create, 0x40 truncate.
TEST_F(RequestLayout, OpenFlagBits) {
  folder.write("kept.txt", "old");
  EXPECT_EQ(replyTo(packetOf({{0, {0x00}}, {1, {0x01}}, {2, textOf(folder.file("none"))}})),
            le32(0xFFFFFFFF))
      << "no create bit: a missing file is not made";
  uint8_t fd = openFile(0x12, "kept.txt");  // write only, text, append
  serve({{packetOf({{0, {0x03}}, {4, {fd}}, {8, {0x02}}}), textOf("\nx")}});
  serve({{packetOf({{0, {0x01}}, {4, {fd}}}), {}}});
  EXPECT_EQ(folder.read("kept.txt"), "old\r\nx") << "appended, LF written as CR LF";
  fd = openFile(0x42, "kept.txt");  // write only, text, truncated
  serve({{packetOf({{0, {0x01}}, {4, {fd}}}), {}}});
  EXPECT_EQ(folder.read("kept.txt"), "");
}

// REQ_PRINT 5: text from byte 1 to the first zero or byte 63.
TEST_F(RequestLayout, PrintText) {
  testing::internal::CaptureStdout();
  serve({{packetOf({{0, {0x05}}, {1, textOf("ok%d")}, {6, textOf("unseen")}}), {}},
         {packetOf({{0, {0x05}}, {1, Bytes(63, 'z')}}), {}},
         {packetOf({{0, {0x0F}}}), {}}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ok%d" + std::string(63, 'z'));
}

// Codes 9, 13, 14 and 16 on are no requests: nothing is replied, the loop goes on to 8.
TEST_F(RequestLayout, UnusedCodesAreIgnored) {
  std::vector<std::pair<RequestPacket, Bytes>> requests;
  for (uint8_t code : {0x09, 0x0D, 0x0E, 0x10, 0x80, 0xFF}) {
    requests.push_back({packetOf({{0, {code}}, {1, textOf("x")}}), {}});
  }
  EXPECT_TRUE(serve(requests).empty());
}

// REQ_STATUS 7 replies with the 64-byte argument block: pending flag at 0, program name
// 1-12, arg1 13-33, arg2 34-43, arg3 44-53, arg4 54-63, no terminators.
TEST_F(RequestLayout, StatusArgumentBlock) {
  devMode = 0;
  downloadPending = 1;
  std::snprintf(hexBaseName.data(), hexBaseName.size(), "%s", "programname13");
  const char* words[] = {"brinehost", "programname13.hex", "111111111111111111111X", "22222222223",
                         "3",         "44444444445"};
  buildArgBlock(6, words, 2);
  Bytes expected(64, 0);
  expected[0] = 1;
  auto place = [&](size_t offset, const std::string& text) {
    std::copy(text.begin(), text.end(), expected.begin() + static_cast<long>(offset));
  };
  place(1, "programname1");
  place(13, std::string(21, '1'));
  place(34, "2222222222");
  place(44, "3");
  place(54, "4444444444");
  EXPECT_EQ(replyTo(packetOf({{0, {0x07}}})), expected);
  downloadPending = 0;
  expected[0] = 0;
  EXPECT_EQ(replyTo(packetOf({{0, {0x07}}})), expected);
}

// REQ_DOWNLOAD 10: image base at 1-4, file name from 5. Blocks on endpoint 2: address at
// 0, length at 4, the first 56 data bytes at 8, then continuation packets of 64.
TEST_F(RequestLayout, DownloadAndBlockHeader) {
  devMode = 0;
  std::string data(60, '\0');
  for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>(0x80 + k);
  // 60 data bytes at 0x1020 (two records), a window at 0x00100000 that they miss.
  std::string text;
  for (size_t start : {size_t{0}, size_t{30}}) {
    uint8_t sum = 30 + 0x10 + static_cast<uint8_t>(0x20 + start);
    char line[80];
    int used = std::snprintf(line, sizeof line, ":1E%04X00", static_cast<unsigned>(0x1020 + start));
    std::string record(line, static_cast<size_t>(used));
    for (size_t k = start; k < start + 30; ++k) {
      std::snprintf(line, sizeof line, "%02X", static_cast<uint8_t>(data[k]));
      record += line;
      sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(data[k]));
    }
    std::snprintf(line, sizeof line, "%02X\n", static_cast<uint8_t>(-sum));
    text += record + line;
  }
  folder.write("g.hex", text + ":00000001FF\n");
  serve({{packetOf({{0, {0x0A}}, {1, {0x00, 0x00, 0x10, 0x00}}, {5, textOf(folder.file("g.hex"))}}),
          {}}});
  ASSERT_TRUE(waitForDownloadJobEnd(std::chrono::seconds(10)));
  std::vector<Bytes> packets = board->writes(Endpoint::Ep2Out);
  ASSERT_EQ(packets.size(), 3u) << "the run's header and one continuation, then the end block";
  Bytes header{0x20, 0x10, 0x00, 0x00, 0x3C, 0x00, 0x00, 0x00};
  header.insert(header.end(), data.begin(), data.begin() + 56);
  EXPECT_EQ(packets[0], header);
  Bytes continuation(64, 0);
  std::copy(data.begin() + 56, data.end(), continuation.begin());
  EXPECT_EQ(packets[1], continuation);
  Bytes endBlock(packets[2].begin(), packets[2].begin() + 12);
  EXPECT_EQ(endBlock, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x81, 0x82, 0x83}))
      << "address 0, length 0, the run's bytes left in the data field";
}

// REQ_SVF 11: file name from 1; the reply word 1, then the words of both blocks on
// endpoint 2, least significant byte first, 6912 and 512 of them.
TEST_F(RequestLayout, SvfNameAndWordBlocks) {
  // The first block's values are on every second line after its marker; the line after
  // its last one is the second marker.
  std::string text = "SIR 10 TDI (2F4);\n";
  char line[40];
  for (unsigned k = 0; k < 6912; ++k) {
    std::snprintf(line, sizeof line, "SDR 16 TDI (0000);\nSDR 16 TDI (%04X);\n", 0x1200 + k);
    text += line;
  }
  text += "SDR 16 TDI (0000);\nSIR 10 TDI (2F4);\nSDR 16 TDI (0000);\nSDR 16 TDI (00C3);\n";
  folder.write("g.svf", text);
  EXPECT_EQ(replyTo(packetOf({{0, {0x0B}}, {1, textOf(folder.file("g.svf"))}})), le32(1));
  std::vector<Bytes> blocks = board->writes(Endpoint::Ep2Out);
  ASSERT_EQ(blocks.size(), 2u);
  ASSERT_EQ(blocks[0].size(), 13824u);
  ASSERT_EQ(blocks[1].size(), 1024u);
  EXPECT_EQ(Bytes(blocks[0].begin(), blocks[0].begin() + 4), (Bytes{0x00, 0x12, 0x01, 0x12}));
  EXPECT_EQ(Bytes(blocks[0].end() - 2, blocks[0].end()), (Bytes{0xFF, 0x2C}));
  EXPECT_EQ(Bytes(blocks[1].begin(), blocks[1].begin() + 2), (Bytes{0xC3, 0x00}));
}

}  // namespace

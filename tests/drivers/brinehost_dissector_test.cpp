// The Wireshark dissector over a small capture written here: one request of each code as
// the board lays it out, each with the host's reply, and a malformed request. tshark
// decodes every field as the request table has it and pairs each reply with its request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "common/board_requests.h"
#include "drivers/common/usb_trace_format.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Fields = std::map<std::string, std::string>;

constexpr uint8_t DEVICE = 3;
constexpr uint16_t BUS = 1;
const char* const DISSECTOR = SOURCE_DIR "/tools/wireshark/brinehost.lua";

// A capture as the drivers write one: the device descriptor first, then bulk traffic.
class Capture {
 public:
  Capture() {
    Bytes header(TRACE_FILE_HEADER_SIZE);
    encodeTraceFileHeader(header.data());
    bytes_ = header;
    const uint8_t setup[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
    const Bytes device = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0xe0,
                          0xff, 0x5c, 0x3b, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
    add({0,
         TraceEvent::Submit,
         TraceTransferType::Control,
         0x80,
         DEVICE,
         BUS,
         TRACE_STATUS_IN_PROGRESS,
         18,
         setup,
         {}});
    add({0, TraceEvent::Complete, TraceTransferType::Control, 0x80, DEVICE, BUS, TRACE_STATUS_OK,
         18, nullptr, device});
  }
  // The board's request (or data) on endpoint 1 IN: the read's submit and completion.
  void boardSends(const Bytes& data) {
    add({++id_,
         TraceEvent::Submit,
         TraceTransferType::Bulk,
         0x81,
         DEVICE,
         BUS,
         TRACE_STATUS_IN_PROGRESS,
         64,
         nullptr,
         {}});
    add({id_, TraceEvent::Complete, TraceTransferType::Bulk, 0x81, DEVICE, BUS, TRACE_STATUS_OK,
         static_cast<uint32_t>(data.size()), nullptr, data});
  }
  // The host's bytes on an OUT endpoint.
  void hostSends(uint8_t endpoint, const Bytes& data) {
    add({++id_, TraceEvent::Submit, TraceTransferType::Bulk, endpoint, DEVICE, BUS,
         TRACE_STATUS_IN_PROGRESS, static_cast<uint32_t>(data.size()), nullptr, data});
    add({id_,
         TraceEvent::Complete,
         TraceTransferType::Bulk,
         endpoint,
         DEVICE,
         BUS,
         TRACE_STATUS_OK,
         static_cast<uint32_t>(data.size()),
         nullptr,
         {}});
  }
  // The frame number (from 1) of the last record added.
  uint64_t lastFrame() const { return frames_; }
  void save(const std::string& path) const {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes_.data()),
               static_cast<std::streamsize>(bytes_.size()));
  }

 private:
  void add(const TraceTransfer& transfer) {
    Bytes record(TRACE_RECORD_LIMIT);
    record.resize(
        encodeTraceRecord(transfer, {1700000000, static_cast<int32_t>(frames_)}, record.data()));
    bytes_.insert(bytes_.end(), record.begin(), record.end());
    ++frames_;
  }
  Bytes bytes_;
  uint64_t id_ = 0;
  uint64_t frames_ = 0;
};

Bytes packet(const RequestPacket& request) {
  return Bytes(request.bytes.begin(), request.bytes.end());
}
Bytes word(int32_t value) {
  Bytes out(4);
  putLe32(out.data(), static_cast<uint32_t>(value));
  return out;
}

std::string findTshark() {
  return access("/usr/bin/tshark", X_OK) == 0 ? "/usr/bin/tshark" : "";
}

// Every field named, for each frame that has any: frame number -> field -> value.
std::map<uint64_t, Fields> decode(const std::string& file, const std::vector<std::string>& names) {
  child::Options options;
  options.program = findTshark();
  options.arguments = {options.program,
                       "-X",
                       std::string("lua_script:") + DISSECTOR,
                       "-r",
                       file,
                       "-Y",
                       "brinehost",
                       "-T",
                       "fields",
                       "-E",
                       "separator=|",
                       "-e",
                       "frame.number"};
  for (const std::string& name : names) {
    options.arguments.push_back("-e");
    options.arguments.push_back(name);
  }
  options.environment = {{"LC_ALL", "C"}};
  child::Result result = child::run(options, 60s);
  EXPECT_EQ(result.status, 0) << result.output;
  std::map<uint64_t, Fields> frames;
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] < '0' || line[0] > '9') continue;  // tshark's own notes
    std::istringstream cells(line);
    std::string cell;
    std::getline(cells, cell, '|');
    Fields& fields = frames[std::stoull(cell)];
    for (const std::string& name : names) {
      if (!std::getline(cells, cell, '|')) break;
      if (!cell.empty()) fields[name] = cell;
    }
  }
  return frames;
}

struct Case {
  const char* what;
  Bytes request;
  Bytes reply;      // the host's answer on endpoint 1, none when empty
  Fields request_;  // fields of the request's frame
  Fields answer;    // fields of the reply's frame
};

TEST(BrinehostDissector, EveryCodeDecodesFieldByFieldWithItsReply) {
  if (findTshark().empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << "tshark is missing in CI";
    GTEST_SKIP() << "tshark is not installed";
  }
  Bytes argBlock(64, 0);
  argBlock[0] = 1;
  std::memcpy(argBlock.data() + 1, "blink", 5);
  std::memcpy(argBlock.data() + 13, "one", 3);
  std::memcpy(argBlock.data() + 34, "two", 3);
  Bytes shortRequest = {REQ_OPEN, 0x01, 'x'};
  using namespace board_requests;
  std::vector<Case> cases = {
      {"open",
       packet(openRequest(0x21, "log.txt")),
       word(4),
       {{"brinehost.request", "REQ_OPEN"},
        {"brinehost.open_flags", "0x21"},
        {"brinehost.name", "log.txt"}},
       {{"brinehost.reply", "REQ_OPEN name=log.txt flags=0x21"}, {"brinehost.reply.word", "4"}}},
      {"close that fails",
       packet(fileRequest(REQ_CLOSE, 9)),
       word(-1),
       {{"brinehost.request", "REQ_CLOSE"}, {"brinehost.descriptor", "9"}},
       {{"brinehost.reply.word", "-1"}, {"brinehost.reply.failed", "1"}}},
      {"read",
       packet(fileRequest(REQ_READ, 4, 3)),
       Bytes{'a', 'b', 'c'},
       {{"brinehost.request", "REQ_READ"},
        {"brinehost.descriptor", "4"},
        {"brinehost.length", "3"}},
       {{"brinehost.read_data", "616263"}}},
      {"write",
       packet(fileRequest(REQ_WRITE, 4, 2)),
       {},
       {{"brinehost.request", "REQ_WRITE"}, {"brinehost.length", "2"}},
       {}},
      {"the write's data", Bytes{'h', 'i'}, {}, {{"brinehost.write_data", "6869"}}, {}},
      {"seek",
       packet(fileRequest(REQ_SEEK, 4, static_cast<uint32_t>(-8), 2)),
       word(120),
       {{"brinehost.request", "REQ_SEEK"}, {"brinehost.offset", "-8"}, {"brinehost.origin", "2"}},
       {{"brinehost.reply.word", "120"}}},
      {"print",
       packet(printRequest("50%d")),
       {},
       {{"brinehost.request", "REQ_PRINT"}, {"brinehost.text", "50%d"}},
       {}},
      {"gets",
       packet(request(REQ_GETS)),
       Bytes{'y', 'e', 's', 0},
       {{"brinehost.request", "REQ_GETS"}},
       {{"brinehost.line", "yes"}}},
      {"status",
       packet(request(REQ_STATUS)),
       argBlock,
       {{"brinehost.request", "REQ_STATUS"}},
       {{"brinehost.status.pending", "1"},
        {"brinehost.status.program", "blink"},
        {"brinehost.status.arg1", "one"},
        {"brinehost.status.arg2", "two"}}},
      {"download",
       packet(downloadRequest(0x9D000000, "blink.hex")),
       {},
       {{"brinehost.request", "REQ_DOWNLOAD"},
        {"brinehost.image_base", "0x9d000000"},
        {"brinehost.name", "blink.hex"}},
       {}},
      {"svf",
       packet(svfRequest("no.svf")),
       word(0),
       {{"brinehost.request", "REQ_SVF"}, {"brinehost.name", "no.svf"}},
       {{"brinehost.reply.word", "0"}}},
      {"key",
       packet(request(REQ_KEY)),
       Bytes{0x10, 0x00, 0x01, 0x41},
       {{"brinehost.request", "REQ_KEY"}},
       {{"brinehost.key.state", "0x0010"},
        {"brinehost.key.down", "1"},
        {"brinehost.key.code", "0x41"}}},
      {"flush", packet(request(REQ_FLUSH)), {}, {{"brinehost.request", "REQ_FLUSH"}}, {}},
      // The expert notes show as fields of their own, present (1) where they were raised.
      {"ignored code",
       packet(request(13)),
       {},
       {{"brinehost.request", "code 13"}, {"brinehost.ignored", "1"}},
       {}},
      {"short request",
       shortRequest,
       {},
       {{"brinehost.request", "REQ_OPEN"}, {"brinehost.malformed", "1"}},
       {}},
      {"end", packet(request(REQ_END)), {}, {{"brinehost.request", "REQ_END"}}, {}},
  };
  Capture capture;
  std::vector<std::pair<uint64_t, uint64_t>> frames;  // request's frame, reply's frame
  for (const Case& c : cases) {
    capture.boardSends(c.request);
    uint64_t requestFrame = capture.lastFrame();
    uint64_t replyFrame = 0;
    if (!c.reply.empty()) {
      capture.hostSends(0x01, c.reply);
      replyFrame = capture.lastFrame() - 1;  // the submit carries the data
    }
    frames.emplace_back(requestFrame, replyFrame);
  }
  fake::TempFolder folder;
  std::string file = (folder.path() / "requests.pcap").string();
  capture.save(file);

  std::vector<std::string> names;
  for (const Case& c : cases) {
    for (const auto& [name, value] : c.request_) names.push_back(name);
    for (const auto& [name, value] : c.answer) names.push_back(name);
  }
  names.push_back("brinehost.reply_to");
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::map<uint64_t, Fields> decoded = decode(file, names);

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    Fields& atRequest = decoded[frames[i].first];
    for (const auto& [name, value] : cases[i].request_) EXPECT_EQ(atRequest[name], value) << name;
    if (frames[i].second == 0) continue;
    Fields& atReply = decoded[frames[i].second];
    EXPECT_EQ(atReply["brinehost.reply_to"], std::to_string(frames[i].first));
    for (const auto& [name, value] : cases[i].answer) EXPECT_EQ(atReply[name], value) << name;
  }
}

// Endpoint 2 as a stream: a block whose header and continuation share one transfer, the
// two SVF word blocks that a REQ_SVF answered with a word count announces, the empty block.
TEST(BrinehostDissector, Endpoint2ReassemblesBlocksAndTellsSvfWords) {
  if (findTshark().empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << "tshark is missing in CI";
    GTEST_SKIP() << "tshark is not installed";
  }
  Capture capture;
  Bytes block(128, 0xee);  // header (56 of the 100 bytes) and one continuation (44 and filler)
  putLe32(block.data(), 0x1000);
  putLe32(block.data() + 4, 100);
  for (size_t i = 0; i < 100; ++i) block[i < 56 ? 8 + i : 64 + (i - 56)] = static_cast<uint8_t>(i);
  capture.hostSends(0x02, block);
  uint64_t blockFrame = capture.lastFrame() - 1;
  capture.boardSends(packet(board_requests::svfRequest("words.svf")));
  capture.hostSends(0x01, word(7424));
  capture.hostSends(0x02, Bytes(13824, 0x11));
  uint64_t firstWords = capture.lastFrame() - 1;
  capture.hostSends(0x02, Bytes(1024, 0x22));
  uint64_t secondWords = capture.lastFrame() - 1;
  capture.hostSends(0x02, Bytes(64, 0));
  uint64_t endFrame = capture.lastFrame() - 1;
  fake::TempFolder folder;
  std::string file = (folder.path() / "blocks.pcap").string();
  capture.save(file);

  std::map<uint64_t, Fields> decoded =
      decode(file, {"brinehost.block.range", "brinehost.block.length",
                    "brinehost.block.continuation", "brinehost.svf.block", "brinehost.svf.words",
                    "brinehost.block.end", "brinehost.block.data"});
  EXPECT_EQ(decoded[blockFrame]["brinehost.block.range"], "0x00001000-0x00001063");
  EXPECT_EQ(decoded[blockFrame]["brinehost.block.continuation"], "1");
  std::string reassembled;  // the block's 100 bytes without the header's fields or filler
  for (int i = 0; i < 100; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", i);
    reassembled += pair;
  }
  EXPECT_EQ(decoded[blockFrame]["brinehost.block.data"], reassembled);
  EXPECT_EQ(decoded[firstWords]["brinehost.svf.block"], "1");
  EXPECT_EQ(decoded[firstWords]["brinehost.svf.words"], "6912");
  EXPECT_EQ(decoded[secondWords]["brinehost.svf.block"], "2");
  EXPECT_EQ(decoded[secondWords]["brinehost.svf.words"], "512");
  EXPECT_EQ(decoded[endFrame]["brinehost.block.end"], "1");
  EXPECT_EQ(decoded[endFrame]["brinehost.block.range"], "none");
}

}  // namespace

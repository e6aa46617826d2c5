// MPUSBAPI_TRACE through the real host: tshark decodes the capture of a whole exchange as
// USB without a complaint, and endpoint 2 carries in it exactly the packets the board took.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "tests/e2e/host_harness.h"
#include "tests/support/hex_records.h"

namespace {

using namespace std::chrono_literals;

using e2e::BASE;
constexpr uint32_t WINDOW = 0x100000;
constexpr uint32_t PACKET = 64;

std::string tsharkPath() {
  return access("/usr/bin/tshark", X_OK) == 0 ? "/usr/bin/tshark" : "";
}

child::Result tshark(std::vector<std::string> arguments) {
  child::Options options;
  options.program = tsharkPath();
  options.arguments = {options.program};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.environment = {{"LC_ALL", "C"}};
  return child::run(options, 120s);
}

const char* const DISSECTOR = SOURCE_DIR "/tools/wireshark/brinehost.lua";

// The lines of tshark's output, without its own notes (running as root and the like).
std::vector<std::string> outputLines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream text(output);
  std::string line;
  while (std::getline(text, line)) {
    if (line.find("Running as user") != std::string::npos) continue;
    lines.push_back(line);
  }
  return lines;
}

struct RecordCount {
  bool whole = false;  // the file ends exactly at a record's end
  uint64_t records = 0;
  uint64_t endpoint2 = 0;  // endpoint 2 OUT submits
};

// Walks the capture's records as a reader of the file would.
RecordCount countRecords(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), {});
  RecordCount count;
  if (bytes.size() < 24) return count;
  size_t at = 24;
  while (bytes.size() - at >= 16) {
    uint32_t captured = getLe32(bytes.data() + at + 8);
    if (bytes.size() - at - 16 < captured) return count;
    const uint8_t* usbmon = bytes.data() + at + 16;
    if (captured >= 64 && usbmon[8] == 'S' && usbmon[10] == 0x02) ++count.endpoint2;
    ++count.records;
    at += 16 + captured;
  }
  count.whole = at == bytes.size();
  return count;
}

class Trace : public e2e::HostTest {
 protected:
  void SetUp() override {
    if (tsharkPath().empty()) {
      if (std::getenv("CI") != nullptr) FAIL() << "tshark is missing in CI";
      GTEST_SKIP() << "tshark is not installed";
    }
    e2e::HostTest::SetUp();
  }
  std::string capture() const { return (workDir() / "trace.pcap").string(); }
  void startTracedHost(std::vector<std::string> words) {
    e2e::HostOptions options;
    options.words = std::move(words);
    options.environment = {{"MPUSBAPI_TRACE", capture()}};
    startHost(options);
  }

  void expectNoComplaint(bool withDissector = false) {
    std::vector<std::string> arguments = {"-r", capture(), "-q", "-z", "expert,warn"};
    if (withDissector)
      arguments.insert(arguments.begin(), {"-X", std::string("lua_script:") + DISSECTOR});
    child::Result warnings = tshark(arguments);
    ASSERT_TRUE(warnings.status);
    EXPECT_EQ(*warnings.status, 0) << warnings.output;
    EXPECT_EQ(warnings.output.find("Malformed"), std::string::npos) << warnings.output;
    EXPECT_EQ(warnings.output.find("Warning"), std::string::npos) << warnings.output;
  }

  // Each line of the capture's frames that pass the filter: the fields, separated by |.
  std::vector<std::string> dissected(const std::string& filter, std::vector<std::string> fields) {
    std::vector<std::string> arguments = {"-X", std::string("lua_script:") + DISSECTOR,
                                          "-r", capture(),
                                          "-Y", filter,
                                          "-T", "fields",
                                          "-E", "separator=|"};
    for (const std::string& field : fields) {
      arguments.push_back("-e");
      arguments.push_back(field);
    }
    child::Result result = tshark(arguments);
    EXPECT_EQ(result.status, 0) << result.output;
    return outputLines(result.output);
  }

  void runDemonstration() { HostTest::runDemonstration({{"MPUSBAPI_TRACE", capture()}}); }

  // The 64-byte packets of every endpoint 2 OUT submit in the capture: a submit of
  // merged writes carries several. *submitCount gets the number of submits.
  uint64_t endpoint2Packets(uint64_t* submitCount = nullptr) {
    child::Result submits =
        tshark({"-r", capture(), "-Y", "usb.endpoint_address == 0x02 && usb.urb_type == 'S'", "-T",
                "fields", "-e", "usb.urb_len"});
    EXPECT_EQ(submits.status, 0) << submits.output;
    std::istringstream lines(submits.output);
    std::string line;
    uint64_t packets = 0;
    while (std::getline(lines, line)) {
      if (line.empty() || line[0] < '0' || line[0] > '9') continue;  // tshark's own notes
      uint64_t length = std::stoull(line);
      packets += length == 0 ? 1 : (length + PACKET - 1) / PACKET;
      if (submitCount != nullptr) ++*submitCount;
    }
    return packets;
  }
};

TEST_F(Trace, TheDemonstrationDecodesAsUsb) {
  runDemonstration();
  expectNoComplaint();
  // The program's page (a header packet and 64 of data), then the boot words outside the
  // window and the empty block, which fit in their header packets.
  EXPECT_EQ(endpoint2Packets(), 65u + 1 + 1);
}

TEST_F(Trace, AFullDownloadShowsEveryPacket) {
  hex_records::Bytes image = hex_records::randomBytes(WINDOW, 7);
  writeFile("blink.hex", hex_records::s3Lines(BASE, image));
  startTracedHost({"blink.hex"});
  ASSERT_TRUE(board().waitForPendingRead(1)) << output();
  send(board_requests::downloadRequest(BASE, "blink.hex"));
  std::optional<vboard::MemoryMap> memory = vboard::receiveDownload(board(), 20s);
  ASSERT_TRUE(memory) << output();
  EXPECT_EQ(memory->read(BASE, WINDOW), image);
  send(board_requests::request(REQ_END));
  ASSERT_EQ(waitForExit(), 0) << output();
  expectNoComplaint();
  // 256 pages of a header packet and 64 data packets each, and the empty block's packet;
  // consecutive full packets went out together in fewer submits.
  uint64_t submits = 0;
  EXPECT_EQ(endpoint2Packets(&submits), 256u * 65 + 1);
  EXPECT_LT(submits, 256u * 65 / 4) << "full packets share submits";
}

// With the dissector the demonstration reads as the board's conversation: every request
// named with its fields, every reply paired, the download's blocks reassembled.
TEST_F(Trace, TheDissectorTellsTheDemonstrationsConversation) {
  runDemonstration();
  expectNoComplaint(true);
  // The trace begins with the descriptors that name the board.
  std::vector<std::string> vendor =
      dissected("usb.idVendor == 0xffe0 && usb.idProduct == 0x3b5c", {"frame.number"});
  EXPECT_FALSE(vendor.empty());
  std::vector<std::string> requests =
      dissected("brinehost.request", {"brinehost.request_number", "brinehost.request"});
  std::vector<std::string> expected = {
      "1|REQ_STATUS", "2|REQ_DOWNLOAD", "3|REQ_PRINT", "4|REQ_PRINT",  "5|REQ_PRINT",
      "6|REQ_OPEN",   "7|REQ_WRITE",    "8|REQ_SEEK",  "9|REQ_SEEK",   "10|REQ_READ",
      "11|REQ_CLOSE", "12|REQ_PRINT",   "13|REQ_KEY",  "14|REQ_FLUSH", "15|REQ_END"};
  EXPECT_EQ(requests, expected);
  // Nothing the board or the host said on the protocol's endpoints is left undecoded.
  EXPECT_EQ(dissected("usb.endpoint_address == 0x81 && usb.urb_type == 'C' && usb.data_len > 0 "
                      "&& !brinehost.request && !brinehost.write_data",
                      {"frame.number"}),
            std::vector<std::string>{});
  std::vector<std::string> replies = dissected("usb.endpoint_address == 0x01 && usb.data_len > 0",
                                               {"brinehost.reply", "brinehost.reply.word"});
  ASSERT_EQ(replies.size(), 7u);
  // The descriptor is the host's to choose; the later requests name it.
  std::string fd = replies[1].substr(replies[1].find('|') + 1);
  std::vector<std::string> expectedReplies = {"REQ_STATUS|",
                                              "REQ_OPEN name=brine-board.txt flags=0x63|" + fd,
                                              "REQ_SEEK fd=" + fd + " offset=0 origin=2|22",
                                              "REQ_SEEK fd=" + fd + " offset=0 origin=0|0",
                                              "REQ_READ fd=" + fd + " length=22|",
                                              "REQ_CLOSE fd=" + fd + "|0",
                                              "REQ_KEY|"};
  EXPECT_EQ(replies, expectedReplies);
  // Blocks in the order they were complete; a frame that ends two lists both.
  std::string ranges;
  for (const std::string& line : dissected("brinehost.block.range", {"brinehost.block.range"})) {
    ranges += (ranges.empty() ? "" : ",") + line;
  }
  EXPECT_EQ(ranges, "0xBFC00000-0xBFC0000F,0x9D000000-0x9D000FFF,none");
  EXPECT_EQ(dissected("brinehost.block.end", {"frame.number"}).size(), 1u) << "one end block";
}

// A trace survives any end of the host: whatever ends it mid-download, the file holds whole
// records to its last, with the download's packets in it, and tshark reads it to its end.
TEST_F(Trace, SurvivesAnyEndMidDownload) {
  hex_records::Bytes image = hex_records::randomBytes(WINDOW, 11);
  writeFile("blink.hex", hex_records::s3Lines(BASE, image));
  for (int signal : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    std::filesystem::remove(capture());
    startTracedHost({"blink.hex"});
    ASSERT_TRUE(board().waitForPendingRead(1)) << output();
    // The board takes no block: the download stays under way for as long as the test wants.
    board().holdWrites(2, true);
    send(board_requests::downloadRequest(BASE, "blink.hex"));
    ASSERT_TRUE(board().waitForHeldWrites(2, 4)) << output();
    // The records reach the file with no close or flush: wait for them there, until the
    // host's window is full and the file stops growing. A fatal signal that lands inside a
    // write(2) of several pages can cut it at a page boundary (the kernel stops a dying
    // thread's copy between pages), which no writer can prevent; the signal comes once the
    // writer holds nothing back.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    RecordCount before = countRecords(capture());
    for (int unchanged = 0; unchanged < 5 && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(20ms);
      RecordCount now = countRecords(capture());
      unchanged = now.endpoint2 >= 4 && now.records == before.records ? unchanged + 1 : 0;
      before = now;
    }
    ASSERT_GE(before.endpoint2, 4u);
    ::kill(host().pid(), signal);
    ASSERT_TRUE(waitForExit()) << output();
    board().holdWrites(2, false);
    RecordCount after = countRecords(capture());
    EXPECT_TRUE(after.whole) << "a record cut short";
    EXPECT_GE(after.records, before.records);
    expectNoComplaint();
    child::Result read = tshark({"-r", capture()});
    EXPECT_EQ(read.status, 0) << read.output;
    EXPECT_EQ(read.output.find("cut short"), std::string::npos) << read.output;
    ASSERT_TRUE(board().waitForRelease()) << output();
  }
}

// A trace that cannot be written is said once, and the host serves the board as ever.
TEST_F(Trace, AFileThatCannotBeWrittenIsSaidOnceAndTheHostGoesOn) {
  HostTest::runDemonstration({{"MPUSBAPI_TRACE", "/dev/full"}}, true);
  EXPECT_EQ(errors(),
            "mpusbapi: the trace /dev/full is incomplete: writing it failed (No space left on "
            "device); its records end there and the transfers go on unrecorded: free space or "
            "name another file in MPUSBAPI_TRACE\n");
}

}  // namespace

// MPUSBAPI_TRACE through the real host: tshark decodes the capture of a whole exchange as
// USB without a complaint, and endpoint 2 carries in it exactly the packets the board took.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "tests/e2e/host_harness.h"
#include "tests/support/hex_records.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t BASE = 0x9D000000;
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

  void expectNoComplaint() {
    child::Result warnings = tshark({"-r", capture(), "-q", "-z", "expert,warn"});
    ASSERT_TRUE(warnings.status);
    EXPECT_EQ(*warnings.status, 0) << warnings.output;
    EXPECT_EQ(warnings.output.find("Malformed"), std::string::npos) << warnings.output;
    EXPECT_EQ(warnings.output.find("Warning"), std::string::npos) << warnings.output;
  }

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
  child::Options make;
  make.program = BRINE_SAMPLE_HEX_EXE;
  make.arguments = {"brine-sample-hex", (workDir() / "sample.hex").string()};
  ASSERT_EQ(child::run(make).status, 0);
  startTracedHost({"sample.hex", "hello", "world"});
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  vboard::FirmwareRun run{board(), log, vboard::DEFAULT_WAIT, {}, false};
  EXPECT_TRUE(vboard::runFirmware(run, vboard::DEMO_STEPS));
  std::fclose(log);
  ASSERT_EQ(waitForExit(), 0) << output();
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
  std::optional<vboard::MemoryMap> memory = board().receiveDownload(20s);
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

}  // namespace

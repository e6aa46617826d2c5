// The trace file: the pcap and usbmon layouts byte by byte, and tshark reading what the
// background writer wrote.
#include "drivers/common/usb_trace.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> record(const TraceTransfer& transfer) {
  std::vector<uint8_t> out(TRACE_RECORD_LIMIT);
  out.resize(encodeTraceRecord(transfer, {0x65000001, 0x0001e240}, out.data()));
  return out;
}

TEST(UsbTraceFormat, FileHeaderIsLittleEndianPcapOfUsbmonRecords) {
  std::array<uint8_t, TRACE_FILE_HEADER_SIZE> header{};
  encodeTraceFileHeader(header.data());
  std::array<uint8_t, 24> expected = {0xd4, 0xc3, 0xb2, 0xa1, 0x02, 0x00, 0x04, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0x40, 0x00, 0x01, 0x00, 0xdc, 0x00, 0x00, 0x00};
  EXPECT_EQ(header, expected);
}

TEST(UsbTraceFormat, BulkOutSubmitCarriesItsData) {
  const uint8_t data[] = {0xde, 0xad, 0xbe, 0xef};
  TraceTransfer submit{0x1122334455667788,
                       TraceEvent::Submit,
                       TraceTransferType::Bulk,
                       0x02,
                       3,
                       1,
                       TRACE_STATUS_IN_PROGRESS,
                       4,
                       nullptr,
                       data};
  std::vector<uint8_t> expected = {
      0x01, 0x00, 0x00, 0x65, 0x40, 0xe2, 0x01, 0x00,  // seconds, microseconds
      0x44, 0x00, 0x00, 0x00, 0x44, 0x00, 0x00, 0x00,  // 64 + 4 bytes captured, on the wire
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // id
      'S',  0x03, 0x02, 0x03, 0x01, 0x00, '-',  0x00,  // submit, bulk, ep 2, dev 3, bus 1
      0x01, 0x00, 0x00, 0x65, 0x00, 0x00, 0x00, 0x00,  // seconds (64 bits)
      0x40, 0xe2, 0x01, 0x00, 0x8d, 0xff, 0xff, 0xff,  // microseconds, status -115
      0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,  // length, captured
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // no setup
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // interval, start frame
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // flags, ISO descriptors
      0xde, 0xad, 0xbe, 0xef};
  EXPECT_EQ(record(submit), expected);
}

TEST(UsbTraceFormat, FlagsSayWhereTheDataIs) {
  const uint8_t setup[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
  const uint8_t reply[2] = {0x12, 0x01};
  struct Case {
    const char* name;
    TraceTransfer transfer;
    uint8_t setupFlag, dataFlag;
    uint32_t captured;
  };
  Case cases[] = {
      {"control submit",
       {1,
        TraceEvent::Submit,
        TraceTransferType::Control,
        0x80,
        1,
        1,
        TRACE_STATUS_IN_PROGRESS,
        18,
        setup,
        {}},
       0,
       '<',
       0},
      {"IN completion",
       {1, TraceEvent::Complete, TraceTransferType::Bulk, 0x81, 1, 1, TRACE_STATUS_OK, 2, nullptr,
        reply},
       '-',
       0,
       2},
      {"OUT completion",
       {2,
        TraceEvent::Complete,
        TraceTransferType::Bulk,
        0x01,
        1,
        1,
        TRACE_STATUS_OK,
        64,
        nullptr,
        {}},
       '-',
       '>',
       0},
      {"IN cancelled",
       {3,
        TraceEvent::Complete,
        TraceTransferType::Bulk,
        0x81,
        1,
        1,
        TRACE_STATUS_CANCELLED,
        0,
        nullptr,
        {}},
       '-',
       '=',
       0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = record(c.transfer);
    const uint8_t* usbmon = bytes.data() + TRACE_PACKET_HEADER_SIZE;
    EXPECT_EQ(usbmon[14], c.setupFlag) << c.name;
    EXPECT_EQ(usbmon[15], c.dataFlag) << c.name;
    EXPECT_EQ(usbmon[36], c.captured) << c.name;
    EXPECT_EQ(bytes.size(), TRACE_PACKET_HEADER_SIZE + USBMON_HEADER_SIZE + c.captured) << c.name;
  }
  std::vector<uint8_t> control = record(cases[0].transfer);
  EXPECT_TRUE(std::equal(setup, setup + 8, control.begin() + TRACE_PACKET_HEADER_SIZE + 40));
}

TEST(UsbTraceFormat, DataBeyondTheSnapLengthIsLeftOut) {
  std::vector<uint8_t> big(TRACE_SNAP_LENGTH * 2, 0x5a);
  TraceTransfer submit{
      9, TraceEvent::Submit,       TraceTransferType::Bulk,           0x02,    1,
      1, TRACE_STATUS_IN_PROGRESS, static_cast<uint32_t>(big.size()), nullptr, big};
  std::vector<uint8_t> bytes = record(submit);
  EXPECT_EQ(bytes.size(), TRACE_RECORD_LIMIT);
  const uint8_t* usbmon = bytes.data() + TRACE_PACKET_HEADER_SIZE;
  EXPECT_EQ(usbmon[32] | usbmon[33] << 8 | usbmon[34] << 16, static_cast<int>(big.size()));
}

std::string findTshark() {
  for (const char* path : {"/usr/bin/tshark", "/usr/local/bin/tshark"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

child::Result tshark(const std::string& program, std::vector<std::string> arguments) {
  child::Options options;
  options.program = program;
  options.arguments = {program};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.environment = {{"LC_ALL", "C"}};
  return child::run(options, 60s);
}

// Thousands of bulk packets through the background writer: tshark reads every one as USB,
// in order, with no malformed record.
TEST(UsbTrace, TsharkReadsWhatTheWriterWrote) {
  std::string program = findTshark();
  if (program.empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << "tshark is missing in CI";
    GTEST_SKIP() << "tshark is not installed";
  }
  fake::TempFolder folder;
  std::filesystem::path file = folder.path() / "trace.pcap";
  ASSERT_TRUE(traceStart(file.c_str()));
  ASSERT_TRUE(traceEnabled());
  constexpr int PACKETS = 5000;
  std::array<uint8_t, 64> packet{};
  for (int i = 0; i < PACKETS; ++i) {
    packet[0] = static_cast<uint8_t>(i);
    traceTransfer({static_cast<uint64_t>(i), TraceEvent::Submit, TraceTransferType::Bulk, 0x02, 2,
                   1, TRACE_STATUS_IN_PROGRESS, 64, nullptr, packet});
    traceTransfer({static_cast<uint64_t>(i),
                   TraceEvent::Complete,
                   TraceTransferType::Bulk,
                   0x02,
                   2,
                   1,
                   TRACE_STATUS_OK,
                   64,
                   nullptr,
                   {}});
  }
  traceFlush();

  child::Result warnings = tshark(program, {"-r", file.string(), "-q", "-z", "expert,warn"});
  ASSERT_TRUE(warnings.status);
  EXPECT_EQ(*warnings.status, 0) << warnings.output;
  EXPECT_EQ(warnings.output.find("Malformed"), std::string::npos) << warnings.output;
  EXPECT_EQ(warnings.output.find("Warning"), std::string::npos) << warnings.output;

  child::Result submits = tshark(
      program, {"-r", file.string(), "-Y", "usb.endpoint_address == 0x02 && usb.urb_type == 'S'",
                "-T", "fields", "-e", "usb.urb_id"});
  ASSERT_TRUE(submits.status);
  ASSERT_EQ(*submits.status, 0) << submits.output;
  // tshark's own notes (running as root) share the output: count the id lines alone.
  std::istringstream lines(submits.output);
  std::string line;
  int ids = 0;
  while (std::getline(lines, line)) ids += line.rfind("0x", 0) == 0;
  EXPECT_EQ(ids, PACKETS);
}

// Traces into `path` under a file size limit, and ends the process: status 0 when the
// trace gave up recording.
[[noreturn]] void traceUntilFull(const char* path, rlim_t size) {
  rlimit limit{size, size};
  setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the process
  if (!traceStart(path)) std::_Exit(2);
  std::array<uint8_t, 64> packet{};
  for (int i = 0; i < 400; ++i) {
    traceTransfer({static_cast<uint64_t>(i), TraceEvent::Submit, TraceTransferType::Bulk, 0x02, 2,
                   1, TRACE_STATUS_IN_PROGRESS, 64, nullptr, packet});
    if (i % 50 == 0) traceFlush();
  }
  traceFlush();
  std::_Exit(traceEnabled() ? 3 : 0);
}

// A disk that fills in the middle of a trace (here a file size limit): the trace says so
// once on standard error, the file keeps its whole records and no part of the one that did
// not fit, and the transfers go on unrecorded.
TEST(UsbTrace, AFullDiskEndsTheFileAtItsLastWholeRecord) {
  fake::TempFolder folder;
  // The death test's child runs this test again from its start: it takes the parent's file.
  const char* inherited = std::getenv("BRINE_FULL_TRACE");
  std::filesystem::path file = inherited != nullptr ? inherited : folder.path() / "trace.pcap";
  setenv("BRINE_FULL_TRACE", file.c_str(), 1);
  constexpr rlim_t LIMIT = 10000;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      traceUntilFull(file.c_str(), LIMIT), ::testing::ExitedWithCode(0),
      "^mpusbapi: the trace .*trace.pcap is incomplete: writing it failed \\(File too large\\); "
      "its records end there and the transfers go on unrecorded: free space or name another "
      "file in MPUSBAPI_TRACE\n$");
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(bytes.size(), TRACE_FILE_HEADER_SIZE);
  EXPECT_LE(bytes.size(), LIMIT);
  size_t at = TRACE_FILE_HEADER_SIZE;
  while (bytes.size() - at >= TRACE_PACKET_HEADER_SIZE) {
    at += TRACE_PACKET_HEADER_SIZE + (bytes[at + 8] | bytes[at + 9] << 8);
  }
  EXPECT_EQ(at, bytes.size()) << "the file ends inside a record";
  unsetenv("BRINE_FULL_TRACE");
}

}  // namespace

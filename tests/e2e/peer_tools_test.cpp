// Real peers of the virtual board: the Linux usbip tool lists it, and tshark's USB/IP
// dissector decodes a captured session without a complaint.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>

#include "common/board_requests.h"
#include "contracts/mpusbapi.h"
#include "contracts/usbip_wire.h"
#include "sockets/socket_io.h"
#include "tests/support/child_process.h"
#include "vboard/firmware.h"
#include "vboard/virtual_board.h"

namespace {

using namespace std::chrono_literals;

// The tool's path, searched in PATH and the system folders; empty when it is missing.
std::string findTool(const std::string& name) {
  // PATH may be unset, and building a std::string from a null pointer is undefined, so the
  // variable is tested before its value is used.
  std::string folders = std::getenv("PATH") ? std::getenv("PATH") : "";
  // These folders come last, so a copy found through PATH wins. With PATH unset the list starts
  // with ":", and the loop skips the empty first entry.
  folders += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream list(folders);
  std::string folder;
  while (std::getline(list, folder, ':')) {
    std::filesystem::path candidate = std::filesystem::path(folder) / name;
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

// The test command installs both peers, so under CI (CI=true) a missing one fails the
// test instead of leaving the wire without its independent reader; elsewhere it skips.
bool peersRequired() {
  // Only the exact value "true" counts: CI=1 or CI=TRUE still lets a test skip.
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}
// FAIL() and GTEST_SKIP() both return from the function they stand in, so this works only directly
// in a test body or another void function. The do/while makes it one statement, which can follow
// an if without braces.
#define SKIP_WITHOUT_PEER(why)          \
  do {                                  \
    if (peersRequired()) FAIL() << why; \
    GTEST_SKIP() << why;                \
  } while (0)

// The path is also the first argument, because a program expects its own name in argv[0]. LC_ALL=C
// keeps the tools' messages in English, since the tests search them for text such as "Capturing
// on" and "Warnings (".
child::Options tool(const std::string& path, std::vector<std::string> arguments) {
  child::Options options;
  options.program = path;
  options.arguments = {path};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.environment = {{"LC_ALL", "C"}};
  return options;
}

TEST(PeerTools, UsbipListsTheVirtualBoards) {
  std::string usbip = findTool("usbip");
  if (usbip.empty()) SKIP_WITHOUT_PEER("the usbip tool is not installed (Debian package usbip)");
  vboard::VirtualBoard server;
  server.addDevice();
  vboard::DeviceIdentity other;
  other.productId = 0x3b5d;
  server.addDevice(other);
  // Port 0 lets the system choose a free port, so parallel tests do not collide; port() then tells
  // the tool where to connect.
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  child::Result result = child::run(
      tool(usbip, {"--tcp-port", std::to_string(server.port()), "list", "-r", "127.0.0.1"}), 10s);
  // The status is empty if the tool is still running after 10 s, so this must hold before it is
  // dereferenced.
  ASSERT_TRUE(result.status) << "usbip did not end";
  EXPECT_EQ(*result.status, 0) << result.output;
  EXPECT_NE(result.output.find("1-1: "), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("(ffe0:3b5c)"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("1-2: "), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("(ffe0:3b5d)"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("(ff/00/00)"), std::string::npos) << "the vendor-class interface";
}

// A session that puts every message of the protocol on the wire.
void playSession(vboard::VirtualBoard& server, vboard::Device& board) {
  std::string address = "127.0.0.1:" + std::to_string(server.port());
  // Set before the first driver call, so that the driver talks to this test's server on its chosen
  // port.
  setenv("MPUSBAPI_SERVER", address.c_str(), 1);
  constexpr const char* selector = MPUSB_BOARD_SELECTOR;
  ASSERT_EQ(_MPUSBGetDeviceCount(selector), 1u);
  // Opened without a pipe name, this handle serves the descriptor and configuration requests; the
  // other three are each bound to one endpoint and direction.
  MPUSB_HANDLE probe = _MPUSBOpen(0, selector, nullptr, MP_READ, 0);
  MPUSB_HANDLE in1 = _MPUSBOpen(0, selector, MPUSB_ENDPOINT1_PIPE, MP_READ, 0);
  MPUSB_HANDLE out1 = _MPUSBOpen(0, selector, MPUSB_ENDPOINT1_PIPE, MP_WRITE, 0);
  MPUSB_HANDLE out2 = _MPUSBOpen(0, selector, MPUSB_ENDPOINT2_PIPE, MP_WRITE, 0);
  ASSERT_NE(probe, MPUSB_INVALID_HANDLE_VALUE);
  uint8_t buffer[255];
  uint32_t n = 0;
  EXPECT_NE(_MPUSBGetDeviceDescriptor(probe, buffer, sizeof buffer, &n), 0u);
  EXPECT_NE(_MPUSBGetConfigurationDescriptor(probe, 0, buffer, sizeof buffer, &n), 0u);
  EXPECT_NE(_MPUSBGetStringDescriptor(probe, 2, 0, buffer, 64, &n), 0u);
  EXPECT_NE(_MPUSBSetConfiguration(probe, 1), 0u);
  EXPECT_EQ(_MPUSBRead(in1, buffer, 64, &n, 20), 0u);  // times out: an unlink
  // The board sends from a second thread while this one reads, so neither call has to return
  // before the other can begin.
  auto sent = std::async(std::launch::async,
                         [&] { return board.sendRequest(board_requests::request(REQ_STATUS)); });
  EXPECT_NE(_MPUSBRead(in1, buffer, 64, &n, 5000), 0u);
  EXPECT_TRUE(sent.get());
  EXPECT_NE(_MPUSBWrite(out1, buffer, 64, &n, MPUSB_INFINITE), 0u);
  // Four writes of 64 bytes make the 256 that takeBulk(256) collects below. All the writes return
  // before this same thread takes anything on the board's side, so they must not depend on the
  // board's reading first.
  for (int k = 0; k < 4; ++k) EXPECT_NE(_MPUSBWrite(out2, buffer, 64, &n, MPUSB_INFINITE), 0u);
  EXPECT_TRUE(board.readReply(64));
  EXPECT_TRUE(board.takeBulk(256));
  // A read that the board's reset fails.
  auto pending = std::async(std::launch::async,
                            [&] { return _MPUSBRead(in1, buffer, 64, &n, MPUSB_INFINITE); });
  // Unplugging before the read has reached the board would test a read on a lost device, not one
  // that the reset interrupts.
  ASSERT_TRUE(board.waitForPendingRead(1));
  board.unplug();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get(), 0u);
  // The handles are closed only after the pending read has ended, because its thread uses in1.
  for (MPUSB_HANDLE h : {probe, in1, out1, out2}) _MPUSBClose(h);
}

// Packets reach the capture file some time after they were sent, and the capture starts
// some time after dumpcap says so. A device list asked on a connection of known port is
// a marker: once the file holds its reply, it holds everything sent before it. A marker
// sent before the capture began is never seen, so a fresh one follows after a while.
bool captureCaughtUp(const std::string& tshark, const std::filesystem::path& capture,
                     const std::string& port) {
  // The 30 s cover all markers together. Each marker gets about 3 s, so roughly ten are tried
  // before the capture counts as failed.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    int marker = sockets::connectTo("127.0.0.1", port);
    if (marker < 0) return false;
    sockaddr_in local{};
    socklen_t size = sizeof local;
    getsockname(marker, reinterpret_cast<sockaddr*>(&local), &size);
    uint8_t request[usbip::OP_HEADER_SIZE];
    usbip::putOpHeader(request, {usbip::PROTOCOL_VERSION, usbip::OP_REQ_DEVLIST, 0});
    // The reply's header is followed by a four-byte device count. Reading that far proves that the
    // server answered; the device entries after it are left unread.
    uint8_t reply[usbip::OP_HEADER_SIZE + 4];
    bool answered = sockets::sendAll(marker, request, sizeof request) &&
                    sockets::receiveAll(marker, reply, sizeof reply);
    ::close(marker);
    if (!answered) return false;
    // The marker's own port is the destination of the server's answer, so the filter matches this
    // marker's reply (0x0005) and not its request or an earlier marker's reply.
    std::string filter =
        "tcp.dstport==" + std::to_string(ntohs(local.sin_port)) + " && usbip.operation==0x0005";
    auto markerDeadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < markerDeadline) {
      // The whole file is read anew on each round, as it is still growing. The -d option is needed
      // because the port is a random one, which tshark would not take for USB/IP by itself.
      child::Result seen =
          child::run(tool(tshark, {"-r", capture.string(), "-d", "tcp.port==" + port + ",usbip",
                                   "-Y", filter, "-T", "fields", "-e", "frame.number"}),
                     10s);
      std::stringstream lines(seen.output);
      std::string line;
      while (std::getline(lines, line)) {
        // The tool's messages can stand in the same output, so only a line made wholly of digits
        // counts: "17" is a match, a warning about a file cut short is not.
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
          return true;  // a frame number
        }
      }
    }
  }
  return false;
}

TEST(PeerTools, TsharkDecodesACapturedSession) {
  std::string dumpcap = findTool("dumpcap");
  std::string tshark = findTool("tshark");
  if (dumpcap.empty() || tshark.empty()) SKIP_WITHOUT_PEER("tshark is not installed");
  vboard::VirtualBoard server;
  vboard::Device& board = server.addDevice();
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  std::string port = std::to_string(server.port());
  std::filesystem::path capture =
      std::filesystem::path(testing::TempDir()) / ("usbip_session_" + port + ".pcapng");
  child::ChildProcess capturing(
      tool(dumpcap, {"-q", "-i", "lo", "-f", "tcp port " + port, "-w", capture.string()}));
  // If dumpcap has ended, it could not capture here and the test skips; if it still runs without
  // its message, the test fails.
  if (!capturing.waitForOutput("Capturing on", 10s)) {
    std::optional<int> status = capturing.waitForExit(1s);
    if (status) GTEST_SKIP() << "capture on the loopback is not permitted: " << capturing.output();
    FAIL() << "dumpcap did not start: " << capturing.output();
  }
  ASSERT_TRUE(captureCaughtUp(tshark, capture, port)) << "the capture did not start";
  playSession(server, board);
  // The file must hold the whole session before dumpcap is stopped, or the last packets could be
  // missing from the checks below.
  ASSERT_TRUE(captureCaughtUp(tshark, capture, port)) << "the capture fell behind";
  ::kill(capturing.pid(), SIGTERM);
  // The file is read only once dumpcap has ended and finished writing it.
  ASSERT_TRUE(capturing.waitForExit(10s)) << capturing.output();

  // The expert report lists findings of warning level and above under headings with a count, such
  // as "Warnings (2)", so a missing heading means that there were none.
  child::Result decoded =
      child::run(tool(tshark, {"-r", capture.string(), "-d", "tcp.port==" + port + ",usbip", "-q",
                               "-z", "expert,warn"}),
                 30s);
  ASSERT_TRUE(decoded.status);
  EXPECT_EQ(*decoded.status, 0) << decoded.output;
  EXPECT_EQ(decoded.output.find("Errors ("), std::string::npos) << decoded.output;
  EXPECT_EQ(decoded.output.find("Warnings ("), std::string::npos) << decoded.output;
  EXPECT_EQ(decoded.output.find("Malformed"), std::string::npos) << decoded.output;

  child::Result listed = child::run(
      tool(tshark, {"-r", capture.string(), "-d", "tcp.port==" + port + ",usbip", "-T", "fields",
                    "-e", "usbip.urb", "-e", "usbip.operation", "-Y", "usbip"}),
      30s);
  ASSERT_TRUE(listed.status);
  // In order: device list request and reply, import request and reply, then submit, unlink and the
  // replies to each. The unlink pair comes from the read that timed out after 20 ms.
  for (const char* seen : {"0x8005", "0x0005", "0x8003", "0x0003", "0x00000001", "0x00000002",
                           "0x00000003", "0x00000004"}) {
    EXPECT_NE(listed.output.find(seen), std::string::npos) << seen << " missing:\n"
                                                           << listed.output;
  }
  // After a failure the capture stays on disk for study.
  if (!HasFailure()) std::filesystem::remove(capture);
}

}  // namespace

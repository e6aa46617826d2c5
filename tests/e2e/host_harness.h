// End-to-end runs: the real brinehost as a child process, reaching a virtual board on an
// ephemeral port through the USB/IP driver library. Every wait has a time-out.
//
//   class MyTest : public e2e::HostTest {};
//   TEST_F(MyTest, Something) {
//     startHost({"blink.hex", "one"});
//     ASSERT_TRUE(board().waitForPendingRead(1));
//     ASSERT_TRUE(board().sendRequest(board_requests::request(REQ_END)));
//     EXPECT_EQ(waitForExit(), 0);
//   }
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/board_requests.h"
#include "tests/support/child_process.h"
#include "vboard/firmware.h"
#include "vboard/virtual_board.h"

namespace e2e {

using std::chrono::milliseconds;

constexpr milliseconds HOST_EXIT_WAIT{15000};
// The address where the runs' programs begin, the board's usual download base.
constexpr uint32_t BASE = 0x9D000000;

struct HostOptions {
  std::vector<std::string> words;  // after the program's name, e.g. {"-dev", "blink.hex"}
  std::string programName = "brinehost";
  // Added to the defaults, in place of a default of the same name.
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<std::string> standardInput;
  int inputDescriptor = -1;          // standard input from this descriptor instead, e.g. a terminal
  bool controllingTerminal = false;  // that terminal controls the host: its Ctrl+C reaches it
  int errorDescriptor = -1;          // standard error to this descriptor, e.g. a terminal
  bool separateErrors = false;       // standard error apart from the output: errors()
};

class HostTest : public ::testing::Test {
 protected:
  // Starts a server whose list holds deviceList(); the last of them is the board.
  void SetUp() override;
  void TearDown() override;
  virtual std::vector<vboard::DeviceIdentity> deviceList() { return {vboard::DeviceIdentity{}}; }

  // Adds a device to the server's list, in order.
  vboard::Device& addDevice(vboard::DeviceIdentity identity = {});
  // The board the host is meant to find.
  vboard::Device& board() { return *board_; }
  vboard::Device& device(size_t index) { return server_.device(index); }
  vboard::VirtualBoard& server() { return server_; }

  // Starts brinehost in workDir() with the driver library of the build and the
  // server's address; stdout and stderr are captured together, in the C.UTF-8 locale.
  void startHost(std::vector<std::string> words);
  void startHost(const HostOptions& options);
  // Exit status, or nullopt when it did not end in time.
  std::optional<int> waitForExit(milliseconds timeout = HOST_EXIT_WAIT);
  bool waitForOutput(const std::string& text, milliseconds timeout = vboard::DEFAULT_WAIT);
  std::string output();
  std::string errors();
  bool waitForErrors(const std::string& text, milliseconds timeout = vboard::DEFAULT_WAIT);
  child::ChildProcess& host() { return *host_; }

  // A folder of this test's own, the host's working directory.
  const std::filesystem::path& workDir() const { return workDir_; }
  // Writes a file into workDir() and gives its path.
  std::filesystem::path writeFile(const std::string& name, const std::string& content);

  // Serves one request of the board and waits until the host has read it.
  void send(const RequestPacket& packet);
  // The host's reply of n bytes on endpoint 1.
  vboard::Bytes reply(size_t n);
  // The host is serving: it waits for the board's next request.
  void expectServed();
  // REQ_END: the host ends with status 0, and left no reply that nobody asked for.
  void endRun();
  // The demonstration: brine-sample-hex's program, `brinehost sample.hex hello world`
  // with `environment` added, the demonstration firmware to its end and the host's exit 0.
  void runDemonstration(std::vector<std::pair<std::string, std::string>> environment,
                        bool separateErrors = false);

 private:
  vboard::VirtualBoard server_;
  vboard::Device* board_ = nullptr;
  std::unique_ptr<child::ChildProcess> host_;
  std::filesystem::path workDir_;
};

// The identity of a device that only stands in the list beside the board.
vboard::DeviceIdentity otherDevice(uint16_t vendorId, uint16_t productId, std::string product);

}  // namespace e2e

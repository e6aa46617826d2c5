// A server that fails the driver again and again is asked less and less often, and one
// that comes back is used again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "link/mpusbapi.h"
#include "sockets/socket_io.h"
#include "tests/e2e/garbage_server.h"
#include "vboard/virtual_board.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* SELECTOR = "vid_ffe0&pid_3b5c";

void useServer(uint16_t port) {
  setenv("MPUSBAPI_SERVER", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
}

TEST(UsbipServerRest, AServerAnsweringGarbageIsAskedLessAndLessOften) {
  GarbageServer server;
  useServer(server.port());
  // A scan that asked every 10 ms would connect about 30 times in this time; resting
  // 5, 10, 20, 40, 80 and 160 ms after each failure in a row leaves 7 at most.
  auto end = Clock::now() + 300ms;
  unsigned calls = 0;
  while (Clock::now() < end) {
    EXPECT_EQ(_MPUSBGetDeviceCount(SELECTOR), 0u);
    EXPECT_EQ(_MPUSBOpen(0, SELECTOR, nullptr, MP_READ, 0), MPUSB_INVALID_HANDLE_VALUE);
    ++calls;
    std::this_thread::sleep_for(1ms);  // paces the calls as a scan would; orders nothing
  }
  EXPECT_GE(server.connections, 1u);
  EXPECT_LE(server.connections, 7u) << "over " << calls << " scans";
  unsetenv("MPUSBAPI_SERVER");
}

TEST(UsbipServerRest, ABoardThatComesUpWhereNothingListenedIsFound) {
  vboard::VirtualBoard board;
  board.addDevice({});
  ASSERT_TRUE(board.start("127.0.0.1", 0));
  uint16_t port = board.port();
  board.stop();
  useServer(port);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(_MPUSBGetDeviceCount(SELECTOR), 0u) << "refused";
  vboard::VirtualBoard again;
  again.addDevice({});
  ASSERT_TRUE(again.start("127.0.0.1", port));
  auto deadline = Clock::now() + 10s;
  while (_MPUSBGetDeviceCount(SELECTOR) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(_MPUSBGetDeviceCount(SELECTOR), 1u);
  MPUSB_HANDLE probe = _MPUSBOpen(0, SELECTOR, nullptr, MP_READ, 0);
  EXPECT_NE(probe, MPUSB_INVALID_HANDLE_VALUE) << "the second question of a scan is answered";
  _MPUSBClose(probe);
  unsetenv("MPUSBAPI_SERVER");
}

}  // namespace

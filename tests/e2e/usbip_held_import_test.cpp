// The driver against a server that behaves as the kernel's usbipd does: a device that is
// imported is left out of its device list until the import ends. The driver must open
// every pipe of a board over the import it holds, and keep the instance numbers steady.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "contracts/mpusbapi.h"
#include "contracts/usbip_wire.h"
#include "sockets/socket_io.h"
#include "tests/e2e/server_replies.h"

namespace {

using namespace std::chrono_literals;

constexpr auto IMPORT_WAIT = 10s;

usbip::DeviceRecord board(const char* busid, uint32_t devnum) {
  usbip::DeviceRecord device = server_replies::boardRecord();
  device.busid = busid;
  device.path = std::string("/sys/devices/scripted/") + busid;
  device.devnum = devnum;
  return device;
}

// Two boards, 1-1 and 1-2. Counts the device lists it was asked for and the imports.
// `releaseDelay` plays a server that notices the end of an import some time after the
// connection closed.
class UsbipdLikeServer {
 public:
  explicit UsbipdLikeServer(std::chrono::milliseconds releaseDelay = 0ms)
      : releaseDelay_(releaseDelay) {
    listening_ = sockets::listenOn("127.0.0.1", 0, &port_);
    acceptor_ = std::thread([this] { serve(); });
    std::string address = "127.0.0.1:" + std::to_string(port_);
    setenv("MPUSBAPI_SERVER", address.c_str(), 1);
  }
  ~UsbipdLikeServer() {
    sockets::shutdownSocket(listening_);
    acceptor_.join();
    {
      std::lock_guard hold(lock_);
      for (sockets::Socket fd : connections_) sockets::shutdownSocket(fd);
    }
    for (std::thread& t : threads_) t.join();
    for (sockets::Socket fd : connections_) sockets::closeSocket(fd);
    sockets::closeSocket(listening_);
    unsetenv("MPUSBAPI_SERVER");
    unsetenv("MPUSBAPI_DEVICE");
  }

  unsigned lists() {
    std::lock_guard hold(lock_);
    return lists_;
  }
  unsigned imports() {
    std::lock_guard hold(lock_);
    return imports_;
  }
  // Waits until no device is imported any more.
  bool waitForRelease() {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, IMPORT_WAIT, [&] { return imported_.empty(); });
  }

 private:
  void serve() {
    for (;;) {
      sockets::Socket fd = sockets::acceptConnection(listening_);
      if (fd == sockets::NO_SOCKET) return;
      std::lock_guard hold(lock_);
      connections_.push_back(fd);
      threads_.emplace_back([this, fd] { serveConnection(fd); });
    }
  }

  void serveConnection(sockets::Socket fd) {
    uint8_t head[usbip::OP_HEADER_SIZE + usbip::BUSID_SIZE];
    if (!sockets::receiveAll(fd, head, usbip::OP_HEADER_SIZE)) return;
    if (usbip::getOpHeader(head).code == usbip::OP_REQ_DEVLIST) {
      std::vector<usbip::DeviceRecord> listed;
      {
        std::lock_guard hold(lock_);
        ++lists_;
        for (const usbip::DeviceRecord& d : devices_) {
          if (imported_.count(d.busid) == 0) listed.push_back(d);
        }
      }
      std::vector<uint8_t> reply = server_replies::deviceListReply(listed);
      sockets::sendAll(fd, reply.data(), reply.size());
      sockets::shutdownSocket(fd);
      return;
    }
    if (!sockets::receiveAll(fd, head + usbip::OP_HEADER_SIZE, usbip::BUSID_SIZE)) return;
    std::string busid(reinterpret_cast<const char*>(head + usbip::OP_HEADER_SIZE));
    const usbip::DeviceRecord* found = nullptr;
    {
      std::lock_guard hold(lock_);
      for (const usbip::DeviceRecord& d : devices_) {
        if (d.busid == busid && imported_.count(busid) == 0) found = &d;
      }
      if (found != nullptr) {
        ++imports_;
        imported_.insert(busid);
      }
    }
    if (found == nullptr) return;  // usbipd refuses a device it does not offer
    std::vector<uint8_t> reply = server_replies::importReply(*found);
    sockets::sendAll(fd, reply.data(), reply.size());
    uint8_t ignored[64];
    while (sockets::receiveSome(fd, ignored, sizeof ignored) > 0) {
    }
    std::this_thread::sleep_for(releaseDelay_);  // the server's own slowness, not an order
    std::lock_guard hold(lock_);
    imported_.erase(busid);
    changed_.notify_all();
  }

  const std::vector<usbip::DeviceRecord> devices_{board("1-1", 2), board("1-2", 3)};
  std::chrono::milliseconds releaseDelay_;
  sockets::Socket listening_ = sockets::NO_SOCKET;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::set<std::string> imported_;
  unsigned lists_ = 0;
  unsigned imports_ = 0;
  std::vector<sockets::Socket> connections_;
  std::vector<std::thread> threads_;
};

TEST(UsbipHeldImport, EveryPipeOfABoardGoesOverTheImportAlreadyHeld) {
  UsbipdLikeServer server;
  ASSERT_EQ(_MPUSBGetDeviceCount(MPUSB_BOARD_SELECTOR), 2u);
  MPUSB_HANDLE probe = _MPUSBOpen(1, MPUSB_BOARD_SELECTOR, nullptr, MP_READ, 0);
  ASSERT_NE(probe, MPUSB_INVALID_HANDLE_VALUE);
  unsigned listsBefore = server.lists();
  std::vector<MPUSB_HANDLE> pipes;
  for (const char* pipe : {MPUSB_ENDPOINT1_PIPE, MPUSB_ENDPOINT2_PIPE}) {
    for (uint32_t direction : {MP_READ, MP_WRITE}) {
      pipes.push_back(_MPUSBOpen(1, MPUSB_BOARD_SELECTOR, pipe, direction, 0));
      EXPECT_NE(pipes.back(), MPUSB_INVALID_HANDLE_VALUE) << pipe << " " << direction;
    }
  }
  EXPECT_EQ(server.lists(), listsBefore) << "no device list for a pipe of a held board";
  EXPECT_EQ(server.imports(), 1u);
  // The held board keeps its number although the server no longer lists it.
  EXPECT_EQ(_MPUSBGetDeviceCount(MPUSB_BOARD_SELECTOR), 2u);
  MPUSB_HANDLE other = _MPUSBOpen(0, MPUSB_BOARD_SELECTOR, nullptr, MP_READ, 0);
  EXPECT_NE(other, MPUSB_INVALID_HANDLE_VALUE);
  EXPECT_EQ(server.imports(), 2u) << "instance 0 is the other board";
  pipes.push_back(other);
  pipes.push_back(probe);
  for (MPUSB_HANDLE h : pipes) _MPUSBClose(h);
  EXPECT_TRUE(server.waitForRelease());
}

// The host closes its probe of a board and opens the pipes at once; the server still
// counts the probe's import as taken for a while.
TEST(UsbipHeldImport, APipeOpenedJustAfterTheProbeClosedWaitsForTheServerToListTheBoard) {
  UsbipdLikeServer server(100ms);
  MPUSB_HANDLE probe = _MPUSBOpen(1, MPUSB_BOARD_SELECTOR, nullptr, MP_READ, 0);
  ASSERT_NE(probe, MPUSB_INVALID_HANDLE_VALUE);
  EXPECT_NE(_MPUSBClose(probe), 0u);
  MPUSB_HANDLE pipe = _MPUSBOpen(1, MPUSB_BOARD_SELECTOR, "\\MCHP_EP1", MP_READ, 0);
  EXPECT_NE(pipe, MPUSB_INVALID_HANDLE_VALUE);
  EXPECT_EQ(server.imports(), 2u);
  _MPUSBClose(pipe);
  EXPECT_TRUE(server.waitForRelease());
}

TEST(UsbipHeldImport, DeviceChoiceNarrowsWhatIsCountedAndOpened) {
  UsbipdLikeServer server;
  struct Case {
    const char* choice;
    uint32_t count;
  };
  const Case cases[] = {{"busid=1-2", 1},     {"busid=1-1", 1}, {"busid=9-9", 0}, {"busid=", 0},
                        {"serial=VB0001", 0}, {"path=1-2", 0},  {"bogus", 0},     {"", 2}};
  for (const Case& c : cases) {
    setenv("MPUSBAPI_DEVICE", c.choice, 1);
    EXPECT_EQ(_MPUSBGetDeviceCount(MPUSB_BOARD_SELECTOR), c.count) << c.choice;
    MPUSB_HANDLE beyond = _MPUSBOpen(c.count, MPUSB_BOARD_SELECTOR, nullptr, MP_READ, 0);
    EXPECT_EQ(beyond, MPUSB_INVALID_HANDLE_VALUE) << c.choice;
  }
  // The chosen board is instance 0, and its pipes follow it while it is held.
  setenv("MPUSBAPI_DEVICE", "busid=1-2", 1);
  MPUSB_HANDLE probe = _MPUSBOpen(0, MPUSB_BOARD_SELECTOR, nullptr, MP_READ, 0);
  ASSERT_NE(probe, MPUSB_INVALID_HANDLE_VALUE);
  MPUSB_HANDLE pipe = _MPUSBOpen(0, MPUSB_BOARD_SELECTOR, MPUSB_ENDPOINT1_PIPE, MP_READ, 0);
  EXPECT_NE(pipe, MPUSB_INVALID_HANDLE_VALUE);
  EXPECT_EQ(server.imports(), 1u);
  setenv("MPUSBAPI_DEVICE", "busid=1-1", 1);
  EXPECT_EQ(_MPUSBGetDeviceCount(MPUSB_BOARD_SELECTOR), 1u)
      << "the held 1-2 is not counted for 1-1";
  _MPUSBClose(pipe);
  _MPUSBClose(probe);
  EXPECT_TRUE(server.waitForRelease());
}

}  // namespace

// A server that answers an abandoned read after all, before it takes the read's unlink:
// the board's data must reach the endpoint's next read, in order, and nothing be lost.
// The server is scripted so that the race, rare against the virtual board, happens every
// time.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "contracts/mpusbapi.h"
#include "contracts/usbip_wire.h"
#include "sockets/socket_io.h"
#include "tests/e2e/server_replies.h"

namespace {

using namespace std::chrono_literals;
using namespace usbip;
using namespace sockets;

constexpr auto RACE_WAIT = 10s;

std::vector<uint8_t> returnUnlink(uint32_t seqnum, int32_t status) {
  std::vector<uint8_t> message(COMMAND_HEADER_SIZE);
  CommandHeader header;
  header.command = RET_UNLINK;
  header.seqnum = seqnum;
  header.word[UNLINK_STATUS] = static_cast<uint32_t>(status);
  putCommandHeader(message.data(), header);
  return message;
}

// Serves one device. Bulk reads on endpoint 1 wait; the first unlink is answered only
// when the next read arrives: first with the unlinked read's data "late", then with the
// unlink's status 0, as a board does that sent just before the unlink came. Any later
// unlink succeeds; a read after the race is answered at once with "next".
class RacingServer {
 public:
  RacingServer() {
    listening_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listening_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listening_, 8);
    ::getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RacingServer() {
    ::shutdown(listening_, SHUT_RDWR);
    {
      std::lock_guard hold(lock_);
      for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    thread_.join();
    for (std::thread& connection : connectionThreads_) connection.join();
    for (int fd : connections_) ::close(fd);
    ::close(listening_);
  }
  uint16_t port() const { return port_; }

  // Waits until `count` bulk reads have been submitted in all.
  bool waitForReads(unsigned count) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, RACE_WAIT, [&] { return readsSubmitted_ >= count; });
  }

 private:
  // Each connection is served on a thread of its own: the driver lists the devices anew
  // while its import is open.
  void serve() {
    for (;;) {
      int fd = ::accept(listening_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard hold(lock_);
      connections_.push_back(fd);
      connectionThreads_.emplace_back([this, fd] {
        serveConnection(fd);
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  }

  void serveConnection(int fd) {
    uint8_t head[OP_HEADER_SIZE + BUSID_SIZE];
    if (!receiveAll(fd, head, OP_HEADER_SIZE)) return;
    if (getOpHeader(head).code == OP_REQ_DEVLIST) {
      std::vector<uint8_t> reply = server_replies::deviceListReply(server_replies::boardRecord());
      sendAll(fd, reply.data(), reply.size());
      return;
    }
    if (!receiveAll(fd, head + OP_HEADER_SIZE, BUSID_SIZE)) return;
    std::vector<uint8_t> reply = server_replies::importReply(server_replies::boardRecord());
    sendAll(fd, reply.data(), reply.size());
    serveCommands(fd);
  }

  void serveCommands(int fd) {
    bool raced = false;
    bool unlinkHeld = false;
    CommandHeader heldUnlink;
    for (;;) {
      uint8_t raw[COMMAND_HEADER_SIZE];
      if (!receiveAll(fd, raw, sizeof raw)) return;
      CommandHeader command = getCommandHeader(raw);
      if (command.command == CMD_UNLINK) {
        if (!raced && !unlinkHeld) {
          unlinkHeld = true;
          heldUnlink = command;
        } else {
          std::vector<uint8_t> answer = returnUnlink(command.seqnum, STATUS_CONNRESET);
          sendAll(fd, answer.data(), answer.size());
        }
        continue;
      }
      if (command.direction == DIR_OUT) {
        std::vector<uint8_t> payload(command.word[SUBMIT_BUFFER_LENGTH]);
        if (!payload.empty() && !receiveAll(fd, payload.data(), payload.size())) return;
        continue;
      }
      {
        std::lock_guard hold(lock_);
        ++readsSubmitted_;
        changed_.notify_all();
      }
      if (unlinkHeld) {
        std::vector<uint8_t> late =
            server_replies::returnSubmit(heldUnlink.word[UNLINK_SEQNUM], {'l', 'a', 't', 'e'});
        std::vector<uint8_t> answer = returnUnlink(heldUnlink.seqnum, 0);
        sendAll(fd, late.data(), late.size());
        sendAll(fd, answer.data(), answer.size());
        unlinkHeld = false;
        raced = true;
      } else if (raced) {
        std::vector<uint8_t> next =
            server_replies::returnSubmit(command.seqnum, {'n', 'e', 'x', 't'});
        sendAll(fd, next.data(), next.size());
      }
    }
  }

  int listening_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  unsigned readsSubmitted_ = 0;
  std::vector<int> connections_;
  std::vector<std::thread> connectionThreads_;
};

std::string readText(MPUSB_HANDLE handle, uint32_t timeoutMs, uint32_t* result) {
  char buffer[64] = {};
  uint32_t got = 0;
  *result = _MPUSBRead(handle, buffer, sizeof buffer, &got, timeoutMs);
  return std::string(buffer, got);
}

TEST(UsbipUnlinkRace, DataOfAnAbandonedReadReachesTheNextReadInOrder) {
  RacingServer server;
  setenv("MPUSBAPI_SERVER", ("127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
  MPUSB_HANDLE keep =
      _MPUSBOpen(0, MPUSB_BOARD_SELECTOR, nullptr, MP_READ, 0);  // keeps the connection
  ASSERT_NE(keep, MPUSB_INVALID_HANDLE_VALUE);
  MPUSB_HANDLE first = _MPUSBOpen(0, MPUSB_BOARD_SELECTOR, MPUSB_ENDPOINT1_PIPE, MP_READ, 0);
  ASSERT_NE(first, MPUSB_INVALID_HANDLE_VALUE);

  // A read that its handle's close abandons; the server has not answered it yet.
  auto abandoned = std::async(std::launch::async, [&] {
    uint32_t result = 0;
    readText(first, MPUSB_INFINITE, &result);
    return result;
  });
  ASSERT_TRUE(server.waitForReads(1));
  EXPECT_NE(_MPUSBClose(first), 0u);
  ASSERT_EQ(abandoned.wait_for(RACE_WAIT), std::future_status::ready);
  EXPECT_EQ(abandoned.get(), 0u);

  // The next read is already waiting when the late data comes: it is this read's.
  MPUSB_HANDLE again = _MPUSBOpen(0, MPUSB_BOARD_SELECTOR, MPUSB_ENDPOINT1_PIPE, MP_READ, 0);
  ASSERT_NE(again, MPUSB_INVALID_HANDLE_VALUE);
  uint32_t result = 0;
  EXPECT_EQ(readText(again, 8000, &result), "late");
  EXPECT_EQ(result, 1u);
  // And nothing stale follows it: the next read gets the board's next packet.
  EXPECT_EQ(readText(again, 8000, &result), "next");
  EXPECT_EQ(result, 1u);

  _MPUSBClose(again);
  _MPUSBClose(keep);
  unsetenv("MPUSBAPI_SERVER");
}

}  // namespace

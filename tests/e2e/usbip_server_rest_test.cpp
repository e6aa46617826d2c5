// A server that fails the driver again and again is asked less and less often, and one
// that comes back is used again; a server that drips its reply holds no query for long.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "contracts/mpusbapi.h"
#include "contracts/usbip_wire.h"
#include "drivers/usbip/server_query.h"
#include "sockets/socket_io.h"
#include "tests/e2e/garbage_server.h"
#include "tests/e2e/refused_port.h"
#include "tests/e2e/server_replies.h"
#include "vboard/virtual_board.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
    EXPECT_EQ(_MPUSBGetDeviceCount(MPUSB_BOARD_SELECTOR), 0u);
    EXPECT_EQ(_MPUSBOpen(0, MPUSB_BOARD_SELECTOR, nullptr, MP_READ, 0), MPUSB_INVALID_HANDLE_VALUE);
    ++calls;
    std::this_thread::sleep_for(1ms);  // paces the calls as a scan would; orders nothing
  }
  EXPECT_GE(server.connections, 1u);
  EXPECT_LE(server.connections, 7u) << "over " << calls << " scans";
  unsetenv("MPUSBAPI_SERVER");
}

// A loopback port held bound from the start, so that no other test takes it: connections
// are refused until it listens; then each one is served by the virtual board.
class LatePort {
 public:
  ~LatePort() {
    sockets::shutdownSocket(port_.descriptor());
    if (acceptor_.joinable()) acceptor_.join();
  }
  bool bound() const { return port_.bound(); }
  uint16_t port() const { return port_.port(); }
  bool listen(vboard::VirtualBoard& board) {
    if (::listen(port_.descriptor(), 16) != 0) return false;
    acceptor_ = std::thread([this, &board] {
      for (;;) {
        sockets::Socket fd = sockets::acceptConnection(port_.descriptor());
        if (fd == sockets::NO_SOCKET) return;
        board.serve(static_cast<int>(fd));
      }
    });
    return true;
  }

 private:
  RefusedPort port_;
  std::thread acceptor_;
};

TEST(UsbipServerRest, ABoardThatComesUpWhereNothingListenedIsFound) {
  LatePort late;
  ASSERT_TRUE(late.bound());
  useServer(late.port());
  for (int k = 0; k < 10; ++k)
    EXPECT_EQ(_MPUSBGetDeviceCount(MPUSB_BOARD_SELECTOR), 0u) << "refused";
  vboard::VirtualBoard again;
  again.addDevice({});
  ASSERT_TRUE(late.listen(again));
  auto deadline = Clock::now() + 10s;
  while (_MPUSBGetDeviceCount(MPUSB_BOARD_SELECTOR) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(_MPUSBGetDeviceCount(MPUSB_BOARD_SELECTOR), 1u);
  MPUSB_HANDLE probe = _MPUSBOpen(0, MPUSB_BOARD_SELECTOR, nullptr, MP_READ, 0);
  EXPECT_NE(probe, MPUSB_INVALID_HANDLE_VALUE) << "the second question of a scan is answered";
  _MPUSBClose(probe);
  unsetenv("MPUSBAPI_SERVER");
  again.stop();
}

// A server whose every connection is handled by the test's script, each on a thread of its
// own; counts the device lists and imports it was asked for.
class ScriptedServer {
 public:
  // The script gets the connection once its request header is read.
  using Script = std::function<void(ScriptedServer&, sockets::Socket, uint16_t code)>;
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listening_ = sockets::listenOn("127.0.0.1", 0, &port_);
    acceptor_ = std::thread([this] { acceptAll(); });
    useServer(port_);
  }
  ~ScriptedServer() {
    {
      std::lock_guard hold(lock_);
      ending_ = true;
      for (sockets::Socket fd : open_) sockets::shutdownSocket(fd);
    }
    ended_.notify_all();
    sockets::shutdownSocket(listening_);
    acceptor_.join();
    for (std::thread& t : threads_) t.join();
    for (sockets::Socket fd : open_) sockets::closeSocket(fd);
    sockets::closeSocket(listening_);
    unsetenv("MPUSBAPI_SERVER");
  }
  unsigned lists() { return lists_; }
  unsigned imports() { return imports_; }
  // Waits for the pause or the server's end; false at its end.
  bool pause(std::chrono::milliseconds pause) {
    std::unique_lock hold(lock_);
    return !ended_.wait_for(hold, pause, [&] { return ending_; });
  }

 private:
  void acceptAll() {
    for (;;) {
      sockets::Socket fd = sockets::acceptConnection(listening_);
      if (fd == sockets::NO_SOCKET) return;
      std::lock_guard hold(lock_);
      open_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(sockets::Socket fd) {
    uint8_t head[usbip::OP_HEADER_SIZE];
    if (sockets::receiveAll(fd, head, sizeof head)) {
      uint16_t code = usbip::getOpHeader(head).code;
      if (code == usbip::OP_REQ_DEVLIST) ++lists_;
      if (code == usbip::OP_REQ_IMPORT) ++imports_;
      script_(*this, fd, code);
    }
    std::lock_guard hold(lock_);
    sockets::shutdownSocket(fd);
  }

  Script script_;
  sockets::Socket listening_ = sockets::NO_SOCKET;
  uint16_t port_ = 0;
  std::atomic<unsigned> lists_{0}, imports_{0};
  std::mutex lock_;
  std::condition_variable ended_;
  bool ending_ = false;
  std::list<sockets::Socket> open_;  // closed by the test's end, with their threads ended
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

void sendBytes(sockets::Socket fd, const std::vector<uint8_t>& bytes) {
  sockets::sendAll(fd, bytes.data(), bytes.size());
}

// Answers a list with the board, and an import as `importScript` says.
ScriptedServer::Script listingTheBoard(ScriptedServer::Script importScript) {
  return [importScript](ScriptedServer& server, sockets::Socket fd, uint16_t code) {
    if (code == usbip::OP_REQ_DEVLIST) {
      sendBytes(fd, server_replies::deviceListReply(server_replies::boardRecord()));
    }
    if (code == usbip::OP_REQ_IMPORT) importScript(server, fd, code);
  };
}

TEST(UsbipServerRest, AQueryEndsInTimeHoweverSlowlyTheServerDripsItsReply) {
  // The list reply, a byte every 20 ms, would take 6.5 s; every byte comes well within
  // the limit of one receive.
  ScriptedServer server([](ScriptedServer& s, sockets::Socket fd, uint16_t) {
    for (uint8_t byte : server_replies::deviceListReply(server_replies::boardRecord())) {
      if (!sockets::sendAll(fd, &byte, 1) || !s.pause(20ms)) return;
    }
  });
  auto start = Clock::now();
  EXPECT_EQ(_MPUSBGetDeviceCount(MPUSB_BOARD_SELECTOR), 0u) << "the dripped list was taken";
  auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(usbip::QUERY_TIMEOUT_MS) - 100ms);
  EXPECT_LT(took, std::chrono::milliseconds(usbip::QUERY_TIMEOUT_MS) + 1000ms);
}

struct FailingUse {
  const char* name;
  ScriptedServer::Script import;
};

// Garbage for an import; an import that the server then ends at once; one whose every
// transfer stalls.
const FailingUse FAILING_USES[] = {
    {"GarbageImport",
     [](ScriptedServer&, sockets::Socket fd, uint16_t) {
       sendBytes(fd, {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4', '0', '0', '\r', '\n'});
     }},
    {"ImportEndedAtOnce",
     [](ScriptedServer&, sockets::Socket fd, uint16_t) {
       uint8_t busid[usbip::BUSID_SIZE];
       if (sockets::receiveAll(fd, busid, sizeof busid)) {
         sendBytes(fd, server_replies::importReply(server_replies::boardRecord()));
       }
     }},
    {"EveryTransferStalls",
     [](ScriptedServer&, sockets::Socket fd, uint16_t) {
       uint8_t busid[usbip::BUSID_SIZE];
       if (!sockets::receiveAll(fd, busid, sizeof busid)) return;
       sendBytes(fd, server_replies::importReply(server_replies::boardRecord()));
       for (;;) {
         uint8_t raw[usbip::COMMAND_HEADER_SIZE];
         if (!sockets::receiveAll(fd, raw, sizeof raw)) return;
         usbip::CommandHeader command = usbip::getCommandHeader(raw);
         std::vector<uint8_t> data(
             command.direction == usbip::DIR_OUT ? command.word[usbip::SUBMIT_BUFFER_LENGTH] : 0);
         if (!data.empty() && !sockets::receiveAll(fd, data.data(), data.size())) return;
         usbip::CommandHeader stall;
         stall.command = usbip::RET_SUBMIT;
         stall.seqnum = command.seqnum;
         stall.word[usbip::RET_STATUS] = static_cast<uint32_t>(usbip::STATUS_PIPE);
         std::vector<uint8_t> reply(usbip::COMMAND_HEADER_SIZE);
         usbip::putCommandHeader(reply.data(), stall);
         sendBytes(fd, reply);
       }
     }},
};

void PrintTo(const FailingUse& use, std::ostream* out) {
  *out << use.name;
}

class FailingServers : public ::testing::TestWithParam<FailingUse> {};

// The host's passes, as fast as they come: a scan, the pipe opened, its request read
// failed twice, the pipe closed.
TEST_P(FailingServers, AreImportedLessAndLessOften) {
  ScriptedServer server(listingTheBoard(GetParam().import));
  auto end = Clock::now() + 600ms;
  unsigned passes = 0;
  while (Clock::now() < end) {
    _MPUSBGetDeviceCount(MPUSB_BOARD_SELECTOR);
    MPUSB_HANDLE in = _MPUSBOpen(0, MPUSB_BOARD_SELECTOR, MPUSB_ENDPOINT1_PIPE, MP_READ, 0);
    if (in != MPUSB_INVALID_HANDLE_VALUE) {
      uint8_t request[64];
      uint32_t got = 0;
      for (int k = 0; k < 2; ++k) EXPECT_EQ(_MPUSBRead(in, request, 64, &got, 1000), 0u);
      _MPUSBClose(in);
    }
    ++passes;
    std::this_thread::sleep_for(1ms);  // paces the passes as a host would; orders nothing
  }
  // Resting 5, 10, 20, 40, 80, 160 and 320 ms after each failure in a row leaves 7
  // imports in this time; without rests there would be one each pass.
  EXPECT_GE(server.imports(), 1u);
  EXPECT_LE(server.imports(), 8u) << "over " << passes << " passes";
}

INSTANTIATE_TEST_SUITE_P(Rows, FailingServers, ::testing::ValuesIn(FAILING_USES),
                         [](const ::testing::TestParamInfo<FailingUse>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace

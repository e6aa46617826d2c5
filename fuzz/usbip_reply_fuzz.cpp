// The USB/IP driver library against a server that answers with the input: the first two
// bytes give the length of the device list reply, the rest is the import reply and every
// message that follows it on the imported connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "contracts/mpusbapi.h"
#include "contracts/usbip_wire.h"
#include "sockets/socket_io.h"

namespace {

std::mutex replyLock;
std::vector<uint8_t> listReply;
std::vector<uint8_t> importReply;

// Answers each connection with the reply its request asks for, then reads what the
// driver still sends until it closes, so that nothing of its ends in a reset.
void serve(int listening) {
  for (;;) {
    int fd = ::accept(listening, nullptr, nullptr);
    if (fd < 0) continue;
    uint8_t head[usbip::OP_HEADER_SIZE + usbip::BUSID_SIZE];
    if (sockets::receiveAll(fd, head, usbip::OP_HEADER_SIZE)) {
      bool import = usbip::getOpHeader(head).code == usbip::OP_REQ_IMPORT;
      if (!import || sockets::receiveAll(fd, head + usbip::OP_HEADER_SIZE, usbip::BUSID_SIZE)) {
        std::vector<uint8_t> reply;
        {
          std::lock_guard hold(replyLock);
          reply = import ? importReply : listReply;
        }
        sockets::sendAll(fd, reply.data(), reply.size());
      }
    }
    ::shutdown(fd, SHUT_WR);
    uint8_t drain[4096];
    while (::recv(fd, drain, sizeof drain, 0) > 0) {
    }
    ::close(fd);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  int listening = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listening < 0 || ::bind(listening, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listening, 16) != 0 ||
      ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::abort();
  }
  std::string server = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  setenv("MPUSBAPI_SERVER", server.c_str(), 1);
  std::thread(serve, listening).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t listLength = static_cast<size_t>(data[0] << 8 | data[1]);
  if (listLength > size - 2) return 0;
  {
    std::lock_guard hold(replyLock);
    listReply.assign(data + 2, data + 2 + listLength);
    importReply.assign(data + 2 + listLength, data + size);
  }
  constexpr const char* selector = MPUSB_BOARD_SELECTOR;
  _MPUSBGetDeviceCount(selector);
  MPUSB_HANDLE pipe = _MPUSBOpen(0, selector, MPUSB_ENDPOINT1_PIPE, MP_READ, 0);
  if (pipe == MPUSB_INVALID_HANDLE_VALUE) return 0;
  uint8_t buffer[64];
  uint32_t length = 0;
  _MPUSBRead(pipe, buffer, sizeof buffer, &length, 20);
  _MPUSBGetStringDescriptor(pipe, 2, 0x0409, buffer, sizeof buffer, &length);
  _MPUSBClose(pipe);
  return 0;
}

// The virtual board's USB/IP server fed with arbitrary bytes from a client: operation
// requests, imports and the commands after them. No read or write outside a buffer, no
// hang: every connection ends when the client has sent all and closed its side.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "sockets/socket_io.h"
#include "vboard/virtual_board.h"

namespace {

vboard::VirtualBoard* board = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  board = new vboard::VirtualBoard;
  board->addDevice();
  if (!board->start("127.0.0.1", 0)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = sockets::connectTo("127.0.0.1", std::to_string(board->port()));
  if (fd < 0) std::abort();
  // An answer the server never ends would show as a hang; five seconds is far beyond
  // any reply it makes.
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockets::sendAll(fd, data, size);
  ::shutdown(fd, SHUT_WR);
  uint8_t reply[4096];
  for (;;) {
    ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    if (n > 0) continue;
    // A server that drops a connection with input unread resets it; only silence is a hang.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) std::abort();
    break;
  }
  // Closed with a reset, so that no connection of the tens of thousands a run makes waits
  // in TIME_WAIT holding its local port: they would use up the ephemeral ports.
  linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return 0;
}

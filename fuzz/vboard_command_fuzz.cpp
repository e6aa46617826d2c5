// The virtual board's USB/IP server fed with arbitrary bytes from a client: operation
// requests, imports and the commands after them. No read or write outside a buffer, no
// hang: every connection ends when the client has sent all and closed its side. The
// client is one end of a socket pair, so that no run depends on free ports.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "vboard/virtual_board.h"

namespace {

vboard::VirtualBoard* board = nullptr;

// An answer the server never ends would show as a hang; five seconds is far beyond any
// reply it makes.
constexpr int SILENCE_LIMIT_MS = 5000;

// Sends all of the input while reading what the server answers, so that neither side
// waits for the other with a full buffer; true once the server has ended the connection.
bool playInput(int fd, const uint8_t* data, size_t size) {
  bool sending = true;
  for (;;) {
    if (sending && size == 0) {
      ::shutdown(fd, SHUT_WR);
      sending = false;
    }
    pollfd wanted{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    int ready = ::poll(&wanted, 1, SILENCE_LIMIT_MS);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if ((wanted.revents & POLLOUT) != 0) {
      ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data += n;
        size -= static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sending = false;  // the server stopped reading and closed its end
      }
    }
    if ((wanted.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      uint8_t reply[4096];
      ssize_t n = ::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  board = new vboard::VirtualBoard;
  board->addDevice();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  board->serve(pair[1]);
  if (!playInput(pair[0], data, size)) std::abort();
  ::close(pair[0]);
  return 0;
}

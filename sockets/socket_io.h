// TCP sockets for the USB/IP peers: whole-buffer reads and writes, connect, listen and
// accept. Implemented once per system (posix/, win32/), picked by the build; the driver
// library and the virtual board share it. Every call that a signal can interrupt is
// retried, and no socket made here is inherited by a child process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace sockets {

// A descriptor on POSIX systems, a SOCKET handle on Windows; both fit.
using Socket = std::intptr_t;
constexpr Socket NO_SOCKET = -1;

// One receive of at most `size` bytes: the count, 0 at the end of the stream, or -1 on
// an error.
ptrdiff_t receiveSome(Socket fd, void* buffer, size_t size);

// True when all bytes were written; a peer that has gone raises no signal.
bool sendAll(Socket fd, const void* buffer, size_t size);

// Small transfers go out at once rather than waiting to be joined.
void setNoDelay(Socket fd);

// Reads that wait longer than this fail; 0 lets them wait without limit.
void setReceiveTimeout(Socket fd, int milliseconds);

// Ends the connection both ways, and wakes a thread that is blocked reading it or
// accepting on it: that call and every later one end as at the end of the stream.
void shutdownSocket(Socket fd);

void closeSocket(Socket fd);

// A connected TCP socket to the host (name or address) and port, or NO_SOCKET.
Socket connectTo(const std::string& host, const std::string& port);

// A socket listening on the numeric IPv4 address and port (0 picks a free one, which then
// goes to *boundPort), or NO_SOCKET.
Socket listenOn(const std::string& address, uint16_t port, uint16_t* boundPort);

// True when this thread's last listenOn failed because another socket has the port.
bool listenPortTaken();

// The next connection on a listening socket, or NO_SOCKET once the socket is shut down
// or fails. A connection that its peer dropped before it was taken is skipped.
Socket acceptConnection(Socket listening);

// True when all `size` bytes were read; false at end of stream or on an error.
bool receiveAll(Socket fd, void* buffer, size_t size);

// Reads a stream through a buffer: one receive takes in whatever has arrived, so that a
// run of small messages costs one system call instead of one or two each.
class StreamReader {
 public:
  explicit StreamReader(Socket fd) : fd_(fd) {}

  // True when all `size` bytes were read; false at end of stream or on an error.
  bool read(void* buffer, size_t size);

  // Bytes taken in and not read yet.
  size_t buffered() const { return end_ - begin_; }

 private:
  Socket fd_;
  std::array<uint8_t, 64 * 1024> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace sockets

// Whole-buffer reads and writes on a TCP socket, and the loopback connect and listen of
// the USB/IP peers. Header-only: the driver library and the virtual board share it.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace usbip {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket NO_SOCKET = INVALID_SOCKET;
#else
using Socket = int;
constexpr Socket NO_SOCKET = -1;
#endif

#ifdef _WIN32
// Winsock is started once for the process and left running until it ends; true when it
// is usable.
inline bool startSockets() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// One call's worth of a larger transfer: Winsock's calls take an int.
inline int chunkSize(size_t size) {
  return static_cast<int>(size < INT_MAX ? size : INT_MAX);
}
#endif

// One receive of at most `size` bytes: the count, 0 at the end of the stream, or -1 on
// an error.
inline ptrdiff_t receiveSome(Socket fd, void* buffer, size_t size) {
#ifdef _WIN32
  return ::recv(fd, static_cast<char*>(buffer), chunkSize(size), 0);
#else
  for (;;) {
    ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
#endif
}

// True when all `size` bytes were read; false at end of stream or on an error.
inline bool receiveAll(Socket fd, void* buffer, size_t size) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    ptrdiff_t n = receiveSome(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads a stream through a buffer: one receive takes in whatever has arrived, so that a
// run of small messages costs one system call instead of one or two each.
class StreamReader {
 public:
  explicit StreamReader(Socket fd) : fd_(fd) {}

  // True when all `size` bytes were read; false at end of stream or on an error.
  bool read(void* buffer, size_t size) {
    auto* out = static_cast<uint8_t*>(buffer);
    while (size > 0) {
      if (begin_ == end_) {
        if (size >= buffer_.size()) return receiveAll(fd_, out, size);
        ptrdiff_t n = receiveSome(fd_, buffer_.data(), buffer_.size());
        if (n <= 0) return false;
        begin_ = 0;
        end_ = static_cast<size_t>(n);
      }
      size_t taken = size < end_ - begin_ ? size : end_ - begin_;
      std::memcpy(out, buffer_.data() + begin_, taken);
      begin_ += taken;
      out += taken;
      size -= taken;
    }
    return true;
  }

  // Bytes taken in and not read yet.
  size_t buffered() const { return end_ - begin_; }

 private:
  Socket fd_;
  std::array<uint8_t, 64 * 1024> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// True when all bytes were written.
inline bool sendAll(Socket fd, const void* buffer, size_t size) {
  const auto* p = static_cast<const char*>(buffer);
  while (size > 0) {
#ifdef _WIN32
    // A send on a connection that the peer closed fails with an error; Windows raises
    // no signal for it.
    int n = ::send(fd, p, chunkSize(size), 0);
#else
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
#endif
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Small transfers go out at once rather than waiting to be joined.
inline void setNoDelay(Socket fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// Reads that wait longer than this fail; 0 lets them wait without limit.
inline void setReceiveTimeout(Socket fd, int milliseconds) {
#ifdef _WIN32
  DWORD limit = static_cast<DWORD>(milliseconds);
#else
  timeval limit{};
  limit.tv_sec = milliseconds / 1000;
  limit.tv_usec = (milliseconds % 1000) * 1000;
#endif
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
}

// Ends the connection both ways, and wakes a thread that is blocked reading it: that
// read and every later one end as at the end of the stream.
inline void shutdownSocket(Socket fd) {
#ifdef _WIN32
  ::shutdown(fd, SD_BOTH);
  // Windows lets a read that was already waiting go on waiting for the peer; cancelling
  // the socket's pending calls ends it.
  CancelIoEx(reinterpret_cast<HANDLE>(fd), nullptr);
#else
  ::shutdown(fd, SHUT_RDWR);
#endif
}

inline void closeSocket(Socket fd) {
#ifdef _WIN32
  ::closesocket(fd);
#else
  ::close(fd);
#endif
}

// A socket of the address's kind that child processes do not inherit, or NO_SOCKET.
inline Socket openSocket(const addrinfo& address) {
#ifdef _WIN32
  return WSASocketW(address.ai_family, address.ai_socktype, address.ai_protocol, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
#else
  return ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
#endif
}

// A connected socket, or NO_SOCKET.
inline Socket connectTo(const std::string& host, const std::string& port) {
#ifdef _WIN32
  if (!startSockets()) return NO_SOCKET;
#endif
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return NO_SOCKET;
  Socket fd = NO_SOCKET;
  for (addrinfo* a = found; a != nullptr && fd == NO_SOCKET; a = a->ai_next) {
    fd = openSocket(*a);
    if (fd == NO_SOCKET) continue;
    if (::connect(fd, a->ai_addr, static_cast<socklen_t>(a->ai_addrlen)) != 0) {
      closeSocket(fd);
      fd = NO_SOCKET;
    }
  }
  freeaddrinfo(found);
  if (fd != NO_SOCKET) setNoDelay(fd);
  return fd;
}

}  // namespace usbip

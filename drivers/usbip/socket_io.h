// Whole-buffer reads and writes on a TCP socket, and the loopback connect and listen of
// the USB/IP peers. Header-only: the driver library and the virtual board share it.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace usbip {

// True when all `size` bytes were read; false at end of stream or on an error.
inline bool receiveAll(int fd, void* buffer, size_t size) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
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
  explicit StreamReader(int fd) : fd_(fd) {}

  // True when all `size` bytes were read; false at end of stream or on an error.
  bool read(void* buffer, size_t size) {
    auto* out = static_cast<uint8_t*>(buffer);
    while (size > 0) {
      if (begin_ == end_) {
        if (size >= buffer_.size()) return receiveAll(fd_, out, size);
        ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
        if (n < 0 && errno == EINTR) continue;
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
  int fd_;
  std::array<uint8_t, 64 * 1024> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// True when all bytes were written.
inline bool sendAll(int fd, const void* buffer, size_t size) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Small transfers go out at once rather than waiting to be joined.
inline void setNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A connected socket, or -1.
inline int connectTo(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd >= 0) setNoDelay(fd);
  return fd;
}

}  // namespace usbip

// The parts of the socket module that are the same on every system.
#include <cstring>

#include "sockets/socket_io.h"

namespace sockets {

bool receiveAll(Socket fd, void* buffer, size_t size) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    ptrdiff_t n = receiveSome(fd, p, size);
    // A count of 0 is the end of the stream, so a buffer that is only partly filled still gives
    // false.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool StreamReader::read(void* buffer, size_t size) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    if (begin_ == end_) {
      // With the buffer empty, a request for 64 KiB or more goes straight into the caller's
      // memory, which spares a copy. begin_ and end_ stay equal, so the next read starts with a
      // new receive.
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

}  // namespace sockets

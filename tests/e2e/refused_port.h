// A loopback port that refuses every connection and that no other socket can take while
// it is held: bound, never listening. A port taken from the system and let go may be bound
// again by a test running beside this one under ctest -j, which would then answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

class RefusedPort {
 public:
  RefusedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof local;
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), size) == 0 &&
             ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) == 0;
    port_ = ntohs(local.sin_port);
  }
  ~RefusedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  bool bound() const { return bound_; }
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The bound socket, for a test that starts listening on it later.
  int descriptor() const { return fd_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  uint16_t port_ = 0;
};

// A server that answers every connection with bytes that are no USB/IP reply: the
// misbehaving server of the driver's and the host's tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "sockets/socket_io.h"

// Accepts every connection, answers it with bytes that are no USB/IP reply and closes it.
class GarbageServer {
 public:
  GarbageServer() {
    listening_ = sockets::listenOn("127.0.0.1", 0, &port_);
    thread_ = std::thread([this] {
      for (;;) {
        sockets::Socket fd = sockets::acceptConnection(listening_);
        if (fd == sockets::NO_SOCKET) return;
        ++connections;
        const char garbage[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
        sockets::sendAll(fd, garbage, sizeof garbage);
        sockets::closeSocket(fd);
      }
    });
  }
  ~GarbageServer() {
    sockets::shutdownSocket(listening_);
    thread_.join();
    sockets::closeSocket(listening_);
  }
  uint16_t port() const { return port_; }
  std::atomic<unsigned> connections{0};

 private:
  sockets::Socket listening_ = sockets::NO_SOCKET;
  uint16_t port_ = 0;
  std::thread thread_;
};

// The socket module on Windows, over Winsock 2.
#include "sockets/socket_io.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>

namespace sockets {

namespace {

SOCKET handle(Socket fd) {
  return static_cast<SOCKET>(fd);
}

// Winsock is started once for the process and left running until it ends; true when it
// is usable.
bool startSockets() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// One call's worth of a larger transfer: Winsock's calls take an int.
int chunkSize(size_t size) {
  return static_cast<int>(size < INT_MAX ? size : INT_MAX);
}

// A socket that child processes do not inherit.
SOCKET openSocket(int family, int type, int protocol) {
  return WSASocketW(family, type, protocol, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

ptrdiff_t receiveSome(Socket fd, void* buffer, size_t size) {
  return ::recv(handle(fd), static_cast<char*>(buffer), chunkSize(size), 0);
}

bool sendAll(Socket fd, const void* buffer, size_t size) {
  const auto* p = static_cast<const char*>(buffer);
  while (size > 0) {
    // A send on a connection that the peer closed fails with an error; Windows raises
    // no signal for it.
    int n = ::send(handle(fd), p, chunkSize(size), 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void setNoDelay(Socket fd) {
  BOOL one = TRUE;
  setsockopt(handle(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void setReceiveTimeout(Socket fd, int milliseconds) {
  DWORD limit = static_cast<DWORD>(milliseconds);
  setsockopt(handle(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
             sizeof limit);
}

void shutdownSocket(Socket fd) {
  ::shutdown(handle(fd), SD_BOTH);
  // Windows lets a read that was already waiting go on waiting for the peer; cancelling
  // the socket's pending calls ends it.
  CancelIoEx(reinterpret_cast<HANDLE>(handle(fd)), nullptr);
}

void closeSocket(Socket fd) {
  ::closesocket(handle(fd));
}

Socket connectTo(const std::string& host, const std::string& port) {
  if (!startSockets()) return NO_SOCKET;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return NO_SOCKET;
  SOCKET fd = INVALID_SOCKET;
  for (addrinfo* a = found; a != nullptr && fd == INVALID_SOCKET; a = a->ai_next) {
    fd = openSocket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd == INVALID_SOCKET) continue;
    if (::connect(fd, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      ::closesocket(fd);
      fd = INVALID_SOCKET;
    }
  }
  freeaddrinfo(found);
  if (fd == INVALID_SOCKET) return NO_SOCKET;
  setNoDelay(static_cast<Socket>(fd));
  return static_cast<Socket>(fd);
}

namespace {
thread_local bool portTaken = false;
}

bool listenPortTaken() {
  return portTaken;
}

Socket listenOn(const std::string& address, uint16_t port, uint16_t* boundPort) {
  portTaken = false;
  if (!startSockets()) return NO_SOCKET;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) return NO_SOCKET;
  SOCKET fd = openSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd == INVALID_SOCKET) return NO_SOCKET;
  int size = sizeof local;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    portTaken = WSAGetLastError() == WSAEADDRINUSE;
    ::closesocket(fd);
    return NO_SOCKET;
  }
  if (boundPort != nullptr) *boundPort = ntohs(local.sin_port);
  return static_cast<Socket>(fd);
}

Socket acceptConnection(Socket listening) {
  for (;;) {
    SOCKET fd = ::accept(handle(listening), nullptr, nullptr);
    if (fd != INVALID_SOCKET) {
      SetHandleInformation(reinterpret_cast<HANDLE>(fd), HANDLE_FLAG_INHERIT, 0);
      return static_cast<Socket>(fd);
    }
    if (WSAGetLastError() != WSAECONNRESET) return NO_SOCKET;
  }
}

}  // namespace sockets

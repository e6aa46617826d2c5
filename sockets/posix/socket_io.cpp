// The socket module on POSIX systems.
#include "sockets/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace sockets {

namespace {

// The lowest descriptor a socket may have: 0, 1 and 2 are the standard streams, and a
// program that closed one must not find its USB link written or read in its place.
constexpr int FIRST_SOCKET_DESCRIPTOR = 3;

int descriptor(Socket fd) {
  return static_cast<int>(fd);
}

// The descriptor moved to 3 or above if it is below, close-on-exec; -1 when it cannot be.
int aboveStandardStreams(int fd) {
  if (fd < 0 || fd >= FIRST_SOCKET_DESCRIPTOR) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, FIRST_SOCKET_DESCRIPTOR);
  ::close(fd);
  return moved;
}

int openSocket(int family, int type, int protocol) {
  return aboveStandardStreams(::socket(family, type | SOCK_CLOEXEC, protocol));
}

// A connect that a signal interrupted goes on in the background: wait for its outcome.
bool finishInterruptedConnect(int fd) {
  pollfd watched{fd, POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&watched, 1, -1);
  } while (ready < 0 && errno == EINTR);
  int error = 0;
  socklen_t size = sizeof error;
  return ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// Refused: the connect itself was answered with a refusal, which leaves the socket as it
// was before (not so one that failed in the background after an interruption).
enum class Connect { Made, Refused, Failed };

Connect connectRetrying(int fd, const sockaddr* address, socklen_t size) {
  if (::connect(fd, address, size) == 0) return Connect::Made;
  if (errno == ECONNREFUSED) return Connect::Refused;
  return errno == EINTR && finishInterruptedConnect(fd) ? Connect::Made : Connect::Failed;
}

// A TCP socket whose connect the peer refused, kept for the next connect of its address
// family: Linux lets such a socket connect again (it is back in its first, unbound state),
// and a caller that asks a closed port several times a second is spared making and
// freeing a socket each time. Other systems do not promise it, and close it.
#ifdef __linux__
constexpr bool REFUSED_SOCKETS_RECONNECT = true;
#else
constexpr bool REFUSED_SOCKETS_RECONNECT = false;
#endif
std::atomic<int> spareInet{-1};
std::atomic<int> spareInet6{-1};

std::atomic<int>* spareFor(const addrinfo& a) {
  if (!REFUSED_SOCKETS_RECONNECT || a.ai_socktype != SOCK_STREAM) return nullptr;
  if (a.ai_protocol != 0 && a.ai_protocol != IPPROTO_TCP) return nullptr;
  return a.ai_family == AF_INET ? &spareInet : a.ai_family == AF_INET6 ? &spareInet6 : nullptr;
}

int socketFor(const addrinfo& a) {
  std::atomic<int>* spare = spareFor(a);
  int fd = spare != nullptr ? spare->exchange(-1) : -1;
  return fd >= 0 ? fd : openSocket(a.ai_family, a.ai_socktype, a.ai_protocol);
}

// Keeps a refused socket as the spare of its family, or closes it.
void putAside(int fd, const addrinfo& a, bool refused) {
  std::atomic<int>* spare = spareFor(a);
  int kept = -1;
  if (refused && spare != nullptr && spare->compare_exchange_strong(kept, fd)) return;
  ::close(fd);
}

// A numeric address and port as getaddrinfo would give them, without the resolver that a
// server asked several times a second would otherwise run each time. False for a name.
bool numericAddress(const std::string& host, const std::string& port, sockaddr_storage& storage,
                    addrinfo& info) {
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  unsigned long number = std::strtoul(port.c_str(), nullptr, 10);
  if (number > 65535) return false;
  storage = {};
  info = {};
  info.ai_socktype = SOCK_STREAM;
  info.ai_protocol = IPPROTO_TCP;
  info.ai_addr = reinterpret_cast<sockaddr*>(&storage);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(number));
    info.ai_family = AF_INET;
    info.ai_addrlen = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(number));
    info.ai_family = AF_INET6;
    info.ai_addrlen = sizeof *v6;
    return true;
  }
  return false;
}

}  // namespace

ptrdiff_t receiveSome(Socket fd, void* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::recv(descriptor(fd), buffer, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool sendAll(Socket fd, const void* buffer, size_t size) {
  const auto* p = static_cast<const char*>(buffer);
  while (size > 0) {
    ssize_t n = ::send(descriptor(fd), p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void setNoDelay(Socket fd) {
  int one = 1;
  setsockopt(descriptor(fd), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void setReceiveTimeout(Socket fd, int milliseconds) {
  timeval limit{};
  limit.tv_sec = milliseconds / 1000;
  limit.tv_usec = (milliseconds % 1000) * 1000;
  setsockopt(descriptor(fd), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

void shutdownSocket(Socket fd) {
  ::shutdown(descriptor(fd), SHUT_RDWR);
}

void closeSocket(Socket fd) {
  // Linux releases the descriptor even when close is interrupted: never retried.
  ::close(descriptor(fd));
}

Socket connectTo(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  sockaddr_storage numeric{};
  addrinfo direct{};
  bool resolved = !numericAddress(host, port, numeric, direct);
  if (!resolved) {
    found = &direct;
  } else if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
    return NO_SOCKET;
  }
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socketFor(*a);
    if (fd < 0) continue;
    Connect outcome = connectRetrying(fd, a->ai_addr, a->ai_addrlen);
    if (outcome != Connect::Made) {
      putAside(fd, *a, outcome == Connect::Refused);
      fd = -1;
    }
  }
  if (resolved) freeaddrinfo(found);
  if (fd < 0) return NO_SOCKET;
  setNoDelay(fd);
  return fd;
}

namespace {
thread_local bool portTaken = false;
}

bool listenPortTaken() {
  return portTaken;
}

Socket listenOn(const std::string& address, uint16_t port, uint16_t* boundPort) {
  portTaken = false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) return NO_SOCKET;
  int fd = openSocket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return NO_SOCKET;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t size = sizeof local;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    portTaken = errno == EADDRINUSE;
    ::close(fd);
    return NO_SOCKET;
  }
  if (boundPort != nullptr) *boundPort = ntohs(local.sin_port);
  return fd;
}

Socket acceptConnection(Socket listening) {
  for (;;) {
    int fd = ::accept4(descriptor(listening), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return aboveStandardStreams(fd);
    if (errno != EINTR && errno != ECONNABORTED) return NO_SOCKET;
  }
}

}  // namespace sockets

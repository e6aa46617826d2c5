// The socket module's promises that its callers rely on: sockets that never take the
// standard streams' numbers nor pass to a child, and calls that a signal does not fail.
#include "sockets/socket_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "tests/e2e/refused_port.h"
#include "tests/support/eventually.h"

namespace {

using namespace std::chrono_literals;

std::atomic<bool> signalled{false};
void noteSignal(int) {
  signalled = true;
}

using test_support::eventually;

bool closeOnExec(sockets::Socket fd) {
  int flags = fcntl(static_cast<int>(fd), F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// The number of the system call the thread is blocked in, or -1.
long blockedSystemCall(pid_t thread) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  file >> number;
  return number;
}

TEST(SocketIo, SocketsStayClearOfTheStandardStreamsAndOfChildren) {
  uint16_t port = 0;
  sockets::Socket listening = sockets::listenOn("127.0.0.1", 0, &port);
  ASSERT_NE(listening, sockets::NO_SOCKET);
  // A program that closed its standard input and output leaves 0 and 1 as the lowest
  // free numbers.
  int savedIn = fcntl(0, F_DUPFD_CLOEXEC, 10);
  int savedOut = fcntl(1, F_DUPFD_CLOEXEC, 10);
  ::close(0);
  ::close(1);
  sockets::Socket client = sockets::connectTo("127.0.0.1", std::to_string(port));
  sockets::Socket served = sockets::acceptConnection(listening);
  bool zeroFree = fcntl(0, F_GETFD) < 0;
  bool oneFree = fcntl(1, F_GETFD) < 0;
  dup2(savedIn, 0);
  dup2(savedOut, 1);
  ::close(savedIn);
  ::close(savedOut);
  EXPECT_TRUE(zeroFree && oneFree);
  for (sockets::Socket fd : {listening, client, served}) {
    ASSERT_NE(fd, sockets::NO_SOCKET);
    EXPECT_GE(fd, 3);
    EXPECT_TRUE(closeOnExec(fd));
  }
  const char byte = 'x';
  char got = 0;
  EXPECT_TRUE(sockets::sendAll(client, &byte, 1));
  EXPECT_TRUE(sockets::receiveAll(served, &got, 1));
  EXPECT_EQ(got, 'x');
  for (sockets::Socket fd : {listening, client, served}) sockets::closeSocket(fd);
}

size_t openDescriptors() {
  auto entries = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<size_t>(std::distance(begin(entries), end(entries)));
}

// Refused connects may keep one socket for the next (Linux lets it connect again), but no
// more, and the socket that connects once the port listens is a sound connection of its
// own; so is the one after it.
TEST(SocketIo, RefusedConnectsHoldAtMostOneSocketAndTheNextOnesConnect) {
  RefusedPort refused;
  ASSERT_TRUE(refused.bound());
  int holder = refused.descriptor();
  std::string port = std::to_string(refused.port());
  size_t before = openDescriptors();
  for (int ask = 0; ask < 20; ++ask) {
    EXPECT_EQ(sockets::connectTo("127.0.0.1", port), sockets::NO_SOCKET);
  }
  EXPECT_LE(openDescriptors(), before + 1);
  ASSERT_EQ(::listen(holder, 4), 0);
  sockets::Socket first = sockets::connectTo("127.0.0.1", port);
  sockets::Socket second = sockets::connectTo("127.0.0.1", port);
  for (sockets::Socket client : {first, second}) {
    ASSERT_NE(client, sockets::NO_SOCKET);
    EXPECT_GE(client, 3);
    EXPECT_TRUE(closeOnExec(client));
  }
  EXPECT_NE(first, second);
  for (sockets::Socket client : {first, second}) {
    int served = ::accept(holder, nullptr, nullptr);
    ASSERT_GE(served, 0);
    const char byte = 'b';
    char got = 0;
    EXPECT_TRUE(sockets::sendAll(client, &byte, 1));
    EXPECT_TRUE(sockets::receiveAll(served, &got, 1));
    EXPECT_TRUE(sockets::sendAll(served, &got, 1));
    got = 0;
    EXPECT_TRUE(sockets::receiveAll(client, &got, 1));
    EXPECT_EQ(got, 'b');
    ::close(served);
    sockets::closeSocket(client);
  }
}

// A numeric address is taken as it stands and a name goes through the resolver; both
// reach the listener, and a port that is no number is refused.
TEST(SocketIo, NumericAddressesAndNamesBothConnect) {
  uint16_t number = 0;
  sockets::Socket listening = sockets::listenOn("127.0.0.1", 0, &number);
  ASSERT_NE(listening, sockets::NO_SOCKET);
  std::string port = std::to_string(number);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    sockets::Socket client = sockets::connectTo(host, port);
    ASSERT_NE(client, sockets::NO_SOCKET) << host;
    sockets::Socket served = sockets::acceptConnection(listening);
    const char byte = 'n';
    char got = 0;
    EXPECT_TRUE(sockets::sendAll(client, &byte, 1)) << host;
    EXPECT_TRUE(sockets::receiveAll(served, &got, 1)) << host;
    EXPECT_EQ(got, 'n') << host;
    for (sockets::Socket fd : {client, served}) sockets::closeSocket(fd);
  }
  EXPECT_EQ(sockets::connectTo("127.0.0.1", "99999"), sockets::NO_SOCKET);
  EXPECT_EQ(sockets::connectTo("127.0.0.1", port + "x"), sockets::NO_SOCKET);
  sockets::closeSocket(listening);
}

// A connect that waits for a full backlog is interrupted by a signal; the connection that
// the server then takes must be the caller's, not a failure.
TEST(SocketIo, ConnectInterruptedBySignalStillConnects) {
  struct sigaction action {};
  action.sa_handler = noteSignal;  // no SA_RESTART: the call sees EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listening, 0), 0);  // room for one connection not yet taken
  ASSERT_EQ(getsockname(listening, reinterpret_cast<sockaddr*>(&address), &size), 0);
  std::string port = std::to_string(ntohs(address.sin_port));
  sockets::Socket filler = sockets::connectTo("127.0.0.1", port);
  ASSERT_NE(filler, sockets::NO_SOCKET);

  std::atomic<pid_t> connector{0};
  std::promise<pthread_t> self;
  auto connected = std::async(std::launch::async, [&] {
    self.set_value(pthread_self());
    connector = gettid();
    return sockets::connectTo("127.0.0.1", port);
  });
  pthread_t thread = self.get_future().get();
  ASSERT_TRUE(eventually([&] { return connector != 0 && blockedSystemCall(connector) == 42; }))
      << "the connect never waited";
  pthread_kill(thread, SIGUSR1);
  ASSERT_TRUE(eventually([] { return signalled.load(); }));
  int taken = ::accept(listening, nullptr, nullptr);  // makes room for the waiting one
  ASSERT_EQ(connected.wait_for(20s), std::future_status::ready);
  sockets::Socket fd = connected.get();
  EXPECT_NE(fd, sockets::NO_SOCKET);
  for (int open : {taken, listening}) ::close(open);
  for (sockets::Socket open : {filler, fd}) {
    if (open != sockets::NO_SOCKET) sockets::closeSocket(open);
  }
  sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace

// The least that asking a closed port costs: what `brinehost -dev` does each time it asks
// the USB/IP server while nothing answers, and nothing else. Each ask is one connect to
// 127.0.0.1:PORT, then a sleep of 250 ms. On Linux one socket serves every refused ask,
// as the host's socket module keeps it; --fresh makes, connects and closes a socket each
// time, as on other systems. Runs until it is killed; a connect that is not refused ends
// it with status 1, as the floor would no longer be the host's work.
//   idle_floor PORT [--fresh]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// The host's pause after a refusal.
constexpr auto ASK_PAUSE = std::chrono::milliseconds(250);

int newSocket() {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--fresh") != 0)) {
    std::fprintf(stderr, "usage: idle_floor PORT [--fresh]\n");
    return 2;
  }
  bool fresh = argc == 3;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = fresh ? -1 : newSocket();
  for (;;) {
    if (fresh) fd = newSocket();
    if (fd < 0) {
      std::perror("idle_floor: socket");
      return 1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0 ||
        errno != ECONNREFUSED) {
      std::fprintf(stderr, "idle_floor: the connect was not refused; the port is not closed\n");
      return 1;
    }
    if (fresh) ::close(fd);
    std::this_thread::sleep_for(ASK_PAUSE);
  }
}

// The least that asking a closed port costs: what `brinehost -dev` does each time it asks
// the USB/IP server while nothing answers, and nothing else. Each ask is one connect to
// 127.0.0.1:PORT on one socket, which a refused connect leaves ready for the next (as the
// host's socket module keeps it on Linux), then a sleep of 250 ms. Runs until it is
// killed; a connect that is not refused ends it with status 1, as the floor would no
// longer be the host's work.
//   idle_floor PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// The host's pause after a refusal.
constexpr auto ASK_PAUSE = std::chrono::milliseconds(250);

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  long port = argc == 2 ? std::strtol(argv[1], &end, 10) : 0;
  if (argc != 2 || *end != '\0' || port < 1 || port > 65535) {
    std::fprintf(stderr, "usage: idle_floor PORT (a closed loopback port, 1 to 65535)\n");
    return 2;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    std::perror("idle_floor: socket");
    return 1;
  }
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0 ||
        errno != ECONNREFUSED) {
      std::fprintf(stderr, "idle_floor: the connect was not refused; the port is not closed\n");
      return 1;
    }
    std::this_thread::sleep_for(ASK_PAUSE);
  }
}

// brine-board: a virtual board on a loopback USB/IP port that runs the demonstration
// firmware once against the host that opens it, then ends.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vboard/firmware.h"
#include "vboard/virtual_board.h"

namespace {

constexpr const char* USAGE =
    "usage: brine-board [--port N] [--port-file FILE] [--vid HEX] [--pid HEX] [--product TEXT]\n"
    "                   [--wait-ms N]\n"
    "  serves one virtual board on 127.0.0.1 (port 0 picks a free one, which is printed\n"
    "  and written to FILE) and runs the demonstration firmware once against the host\n"
    "  that opens it; every exchange waits at most N milliseconds\n";

bool parseNumber(const char* text, int base, unsigned long limit, unsigned long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoul(text, &end, base);
  return errno == 0 && end != text && *end == '\0' && value <= limit;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = vboard::DEFAULT_PORT;
  unsigned long waitMs = 60000;
  vboard::DeviceIdentity identity;
  const char* portFile = nullptr;
  for (int k = 1; k < argc; k += 2) {
    std::string option = argv[k];
    const char* value = k + 1 < argc ? argv[k + 1] : nullptr;
    unsigned long number = 0;
    bool ok = value != nullptr;
    if (ok && option == "--port") {
      ok = parseNumber(value, 10, 65535, port);
    } else if (ok && option == "--wait-ms") {
      ok = parseNumber(value, 10, 3600000, waitMs);
    } else if (ok && option == "--vid") {
      ok = parseNumber(value, 16, 0xffff, number);
      identity.vendorId = static_cast<uint16_t>(number);
    } else if (ok && option == "--pid") {
      ok = parseNumber(value, 16, 0xffff, number);
      identity.productId = static_cast<uint16_t>(number);
    } else if (ok && option == "--port-file") {
      portFile = value;
    } else if (ok && option == "--product") {
      identity.product = value;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fputs(USAGE, stderr);
      return 2;
    }
  }

  vboard::VirtualBoard board;
  vboard::Device& device = board.addDevice(identity);
  if (!board.start("127.0.0.1", static_cast<uint16_t>(port))) {
    std::fprintf(stderr, "brine-board: cannot listen on 127.0.0.1:%lu\n", port);
    return 1;
  }
  std::printf("brine-board: serving on 127.0.0.1:%u\n", board.port());
  std::fflush(stdout);
  if (portFile != nullptr) {
    std::FILE* file = std::fopen(portFile, "w");
    bool written = file != nullptr && std::fprintf(file, "%u\n", board.port()) > 0;
    if (file != nullptr && std::fclose(file) != 0) written = false;
    if (!written) {
      std::fprintf(stderr, "brine-board: cannot write %s\n", portFile);
      return 1;
    }
  }

  vboard::FirmwareRun run{device, stdout, vboard::milliseconds(waitMs), {}, false};
  bool done = vboard::runFirmware(run, vboard::DEMO_STEPS);
  // The host lets go of the board once it has seen the end of the run.
  device.waitForRelease(run.wait);
  board.stop();
  std::printf("brine-board: demonstration %s\n", done ? "complete" : "stopped");
  return done ? 0 : 1;
}

// brine-board: a virtual board on a loopback USB/IP port that runs the demonstration
// firmware against the host that opens it, once or for a number of runs with a reset
// between them, as a board in a build-and-reset loop does.
#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sockets/socket_io.h"
#include "vboard/firmware.h"
#include "vboard/trace_replay.h"
#include "vboard/virtual_board.h"

namespace {

constexpr const char* VERSION_TEXT = "1.01";
// How long the board is away from the bus while it resets between two runs.
constexpr vboard::milliseconds REENUMERATION_TIME{200};

constexpr const char* USAGE =
    "Usage: brine-board [OPTION]...\n"
    "Serves one virtual board over USB/IP on 127.0.0.1 and runs the demonstration\n"
    "firmware against the host that opens it.\n"
    "\n"
    "  --port=N          listen on port N (default 3240; 0 picks a free one)\n"
    "  --port-file=FILE  write the port to FILE once listening\n"
    "  --vid=HEX         vendor id (default ffe0)\n"
    "  --pid=HEX         product id (default 3b5c)\n"
    "  --product=TEXT    product text (default \"QUAYLINK virtual board\")\n"
    "  --wait-ms=N       every exchange waits at most N milliseconds (default 60000)\n"
    "  --runs=N          run the firmware N times (default 1; 0: until stopped); between\n"
    "                    two runs the board resets: it leaves the bus and comes back, as\n"
    "                    after a reset button, so that `brinehost -dev` serves it again\n"
    "  --pace=SPEED      full-speed: bulk transfers no faster than a full-speed bus\n"
    "                    (19 packets of 64 bytes a millisecond); none: as fast as they go\n"
    "  --replay=TRACE    play the board's side of the session recorded in TRACE (a\n"
    "                    pcap file of MPUSBAPI_TRACE) instead of the firmware: send its\n"
    "                    requests in order, compare each reply and block of the host\n"
    "                    with the recorded one; the first difference ends it (status 1)\n"
    "  --ignore=WHAT     with --replay, let WHAT differ: console (typed lines and key\n"
    "                    events) or file-data (the data of file reads); may be repeated\n"
    "  --start=FRAME     with --replay, begin at the first request from trace frame\n"
    "                    FRAME (as Wireshark numbers them), after an earlier pass\n"
    "  --time-download   tell how long each download took, REQ_DOWNLOAD to the empty\n"
    "                    block, with the byte count and a digest of what came\n"
    "  -h, --help        show this text and exit\n"
    "  -V, --version     show the version and exit\n"
    "\n"
    "Every run but the last ends with the reset instead of REQ_END, which would end\n"
    "the host. Exit status: 0 when every run was done (with --replay: when all\n"
    "matched), 1 when one failed (a replay differed), 2 for a bad command line.\n";

struct Settings {
  unsigned long port = vboard::DEFAULT_PORT;
  unsigned long waitMs = 60000;
  unsigned long runs = 1;
  vboard::Pace pace = vboard::Pace::Unlimited;
  bool timeDownload = false;
  vboard::DeviceIdentity identity;
  const char* portFile = nullptr;
  vboard::ReplayOptions replay;
};

bool parseNumber(const char* text, int base, unsigned long limit, unsigned long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoul(text, &end, base);
  return errno == 0 && end != text && *end == '\0' && text[0] != '-' && value <= limit;
}

enum Option {
  PORT = 1,
  PORT_FILE,
  VID,
  PID,
  PRODUCT,
  WAIT_MS,
  RUNS,
  PACE,
  REPLAY,
  IGNORE,
  START,
  TIME_DOWNLOAD
};

constexpr option OPTIONS[] = {
    {"port", required_argument, nullptr, PORT},
    {"port-file", required_argument, nullptr, PORT_FILE},
    {"vid", required_argument, nullptr, VID},
    {"pid", required_argument, nullptr, PID},
    {"product", required_argument, nullptr, PRODUCT},
    {"wait-ms", required_argument, nullptr, WAIT_MS},
    {"runs", required_argument, nullptr, RUNS},
    {"pace", required_argument, nullptr, PACE},
    {"replay", required_argument, nullptr, REPLAY},
    {"ignore", required_argument, nullptr, IGNORE},
    {"start", required_argument, nullptr, START},
    {"time-download", no_argument, nullptr, TIME_DOWNLOAD},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

bool takeReplayOption(int option, const char* value, vboard::ReplayOptions& replay) {
  unsigned long number = 0;
  if (option == REPLAY) {
    replay.tracePath = value;
  } else if (option == START) {
    if (!parseNumber(value, 10, ULONG_MAX, number) || number == 0) return false;
    replay.startFrame = number;
  } else if (std::strcmp(value, "console") == 0) {
    replay.ignoreConsole = true;
  } else if (std::strcmp(value, "file-data") == 0) {
    replay.ignoreFileData = true;
  } else {
    return false;
  }
  return true;
}

// Takes one option's value into the settings; false when the value is not one.
bool takeOption(int option, const char* value, Settings& settings) {
  unsigned long number = 0;
  switch (option) {
    case PORT:
      return parseNumber(value, 10, 65535, settings.port);
    case WAIT_MS:
      return parseNumber(value, 10, 3600000, settings.waitMs);
    case RUNS:
      return parseNumber(value, 10, 1000000, settings.runs);
    case VID:
    case PID:
      if (!parseNumber(value, 16, 0xffff, number)) return false;
      (option == VID ? settings.identity.vendorId : settings.identity.productId) =
          static_cast<uint16_t>(number);
      return true;
    case PORT_FILE:
      settings.portFile = value;
      return true;
    case TIME_DOWNLOAD:
      settings.timeDownload = true;
      return true;
    case PRODUCT:
      settings.identity.product = value;
      return true;
    case REPLAY:
    case IGNORE:
    case START:
      return takeReplayOption(option, value, settings.replay);
    case PACE:
      if (std::strcmp(value, "full-speed") == 0) {
        settings.pace = vboard::Pace::FullSpeed;
      } else if (std::strcmp(value, "none") == 0) {
        settings.pace = vboard::Pace::Unlimited;
      } else {
        return false;
      }
      return true;
    default:
      return false;
  }
}

// -1 when the settings are complete and the board is to run, else the exit status.
int parseCommandLine(int argc, char** argv, Settings& settings) {
  opterr = 1;  // getopt names an unknown option or a missing value itself
  for (;;) {
    int option = getopt_long(argc, argv, "hV", OPTIONS, nullptr);
    if (option == -1) break;
    if (option == 'h') {
      std::fputs(USAGE, stdout);
      return 0;
    }
    if (option == 'V') {
      std::printf("brine-board %s\n", VERSION_TEXT);
      return 0;
    }
    if (option == '?') {
      std::fputs("Try 'brine-board --help' for more information.\n", stderr);
      return 2;
    }
    if (!takeOption(option, optarg, settings)) {
      std::fprintf(stderr, "brine-board: invalid value '%s' for --%s\n", optarg,
                   OPTIONS[option - 1].name);
      std::fputs("Try 'brine-board --help' for more information.\n", stderr);
      return 2;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "brine-board: unexpected argument '%s'\n", argv[optind]);
    std::fputs("Try 'brine-board --help' for more information.\n", stderr);
    return 2;
  }
  return -1;
}

bool writePortFile(const char* path, uint16_t port) {
  std::FILE* file = std::fopen(path, "w");
  bool written = file != nullptr && std::fprintf(file, "%u\n", port) > 0;
  if (file != nullptr && std::fclose(file) != 0) written = false;
  return written;
}

// The demonstration's steps, with a reset in place of REQ_END when more runs follow.
std::vector<vboard::StepRow> runSteps(bool last) {
  std::vector<vboard::StepRow> steps(std::begin(vboard::DEMO_STEPS), std::end(vboard::DEMO_STEPS));
  if (!last)
    steps.back() = {"reset", [](vboard::FirmwareRun& run) {
                      std::fprintf(run.log, "[board] reset: off the bus, back soon\n");
                      run.device.reset(REENUMERATION_TIME);
                      return vboard::StepResult::Done;
                    }};
  return steps;
}

// Runs the firmware as often as asked; true when every run was done.
bool runAll(vboard::Device& device, const Settings& settings) {
  for (unsigned long run = 1; settings.runs == 0 || run <= settings.runs; ++run) {
    bool last = settings.runs != 0 && run == settings.runs;
    if (settings.runs != 1) {
      std::printf("[board] run %lu%s\n", run,
                  settings.runs == 0 ? "" : (" of " + std::to_string(settings.runs)).c_str());
    }
    vboard::FirmwareRun firmware{.device = device,
                                 .log = stdout,
                                 .wait = vboard::milliseconds(settings.waitMs),
                                 .status = {},
                                 .statusKnown = false,
                                 .timeDownload = settings.timeDownload};
    if (!vboard::runFirmware(firmware, runSteps(last))) {
      if (settings.runs != 0) return false;
      // Until stopped, a run that went wrong is followed by a fresh start.
      device.reset(REENUMERATION_TIME);
      continue;
    }
    // The host lets go of the board once it has seen the end of the run.
    if (last) device.waitForRelease(firmware.wait);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  int status = parseCommandLine(argc, argv, settings);
  if (status >= 0) return status;

  vboard::VirtualBoard board;
  vboard::Device& device = board.addDevice(settings.identity);
  device.setPace(settings.pace);
  if (!board.start("127.0.0.1", static_cast<uint16_t>(settings.port))) {
    std::fprintf(stderr, "brine-board: cannot listen on 127.0.0.1:%lu%s\n", settings.port,
                 sockets::listenPortTaken()
                     ? ": the port is taken (another brine-board or usbipd?); --port N picks "
                       "another, --port 0 a free one"
                     : "");
    return 1;
  }
  std::printf("brine-board: serving on 127.0.0.1:%u\n", board.port());
  std::fflush(stdout);
  if (settings.portFile != nullptr && !writePortFile(settings.portFile, board.port())) {
    std::fprintf(stderr, "brine-board: cannot write %s: %s\n", settings.portFile,
                 std::strerror(errno));
    return 1;
  }
  if (!settings.replay.tracePath.empty()) {
    settings.replay.wait = vboard::milliseconds(settings.waitMs);
    int replayed = vboard::replayTrace(device, settings.replay, stdout, stderr);
    board.stop();
    return replayed;
  }
  bool done = runAll(device, settings);
  board.stop();
  if (settings.pace == vboard::Pace::FullSpeed) {
    vboard::PaceCounts counts = device.paceCounts();
    std::printf("brine-board: the bus carried %llu packets in %llu frames, %llu of them full\n",
                static_cast<unsigned long long>(counts.packets),
                static_cast<unsigned long long>(counts.busyFrames),
                static_cast<unsigned long long>(counts.fullFrames));
  }
  std::printf("brine-board: demonstration %s\n", done ? "complete" : "stopped");
  return done ? 0 : 1;
}

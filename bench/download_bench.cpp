// A full 1 MiB image downloaded by the real brinehost, a fresh process each round, through
// the USB/IP driver and the virtual board in this process; then the same against the
// board paced as a full-speed bus. Each round runs three hosts,
// each of them whole and reaped, so that their processor time (all threads, user and
// system) comes from the kernel's own account of the process:
//   - one that connects and ends: the cost of a host that downloads nothing;
//   - one that downloads once: its first download, time and processor time beyond the first;
//   - one that downloads 1 + WARM times: the warm downloads, time and processor time each.
// Every download is checked byte for byte on the wire before its time counts.
//   download_bench [--smoke]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/board_requests.h"
#include "common/protocol.h"
#include "common/wire.h"
#include "tests/support/hex_records.h"
#include "vboard/firmware.h"
#include "vboard/virtual_board.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t BASE = 0x9D000000;
constexpr size_t IMAGE_SIZE = 0x100000;
constexpr size_t PAGES = IMAGE_SIZE / 4096;
// 256 pages of 65 packets, then the empty block's one.
constexpr size_t DOWNLOAD_BYTES = PAGES * 65 * 64 + 64;
constexpr std::chrono::seconds HOST_WAIT{20};

struct Settings {
  int rounds;
  int warm;
};

// Checks the wire bytes: every page at its address with its bytes, then the empty block.
bool downloadIsWhole(const vboard::Bytes& wire, const hex_records::Bytes& image) {
  if (wire.size() != DOWNLOAD_BYTES) return false;
  for (size_t page = 0; page < PAGES; ++page) {
    const uint8_t* header = wire.data() + page * 65 * 64;
    const uint8_t* expected = image.data() + page * 4096;
    if (getLe32(header) != BASE + page * 4096 || getLe32(header + 4) != 4096) return false;
    if (!std::equal(header + 8, header + 64, expected)) return false;
    if (!std::equal(header + 64, header + 64 + 4040, expected + 56)) return false;
  }
  const uint8_t* last = wire.data() + PAGES * 65 * 64;
  return getLe32(last) == 0 && getLe32(last + 4) == 0;
}

// One brinehost process against a fresh virtual board, reaped with its resource use.
class Host {
 public:
  Host(const fs::path& folder, uint16_t port) {
    std::string server = "MPUSBAPI_SERVER=127.0.0.1:" + std::to_string(port);
    std::string library = std::string("LD_LIBRARY_PATH=") + USBIP_DRIVER_DIR;
    std::vector<std::string> environment = {server, library};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, "MPUSBAPI_SERVER=", 16) != 0 &&
          std::strncmp(*entry, "LD_LIBRARY_PATH=", 16) != 0) {
        environment.emplace_back(*entry);
      }
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string exe = BRINEHOST_EXE, name = "image.hex", self = "brinehost";
    char* argv[] = {self.data(), name.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Host() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits for the host's end (killed after HOST_WAIT); its processor time in ms, or -1.
  double reapProcessorMs(long& peakKiB) {
    auto deadline = Clock::now() + HOST_WAIT;
    rusage usage{};
    int status = 0;
    while (pid_ > 0) {
      pid_t done = wait4(pid_, &status, WNOHANG, &usage);
      if (done == pid_) {
        pid_ = -1;
        peakKiB = usage.ru_maxrss;
        auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
        return WIFEXITED(status) ? ms(usage.ru_utime) + ms(usage.ru_stime) : -1;
      }
      if (Clock::now() > deadline) return -1;
      usleep(1000);
    }
    return -1;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

struct HostRun {
  double processorMs = -1;     // the whole process
  long peakKiB = 0;            // peak resident set
  std::vector<double> wallMs;  // each download, REQ_DOWNLOAD to the empty block
  vboard::PaceCounts bus;      // what a paced bus carried during the downloads
};

// Runs one host for `downloads` downloads, on a paced bus or not; processorMs stays -1
// when anything failed.
HostRun runHost(const fs::path& folder, const hex_records::Bytes& image, int downloads,
                vboard::Pace pace = vboard::Pace::Unlimited) {
  HostRun run;
  vboard::VirtualBoard server;
  vboard::Device& board = server.addDevice();
  board.setPace(pace);
  if (!server.start("127.0.0.1", 0)) return run;
  Host host(folder, server.port());
  if (!host.started() || !board.waitForPendingRead(1, HOST_WAIT)) return run;
  RequestPacket download = board_requests::downloadRequest(BASE, "image.hex");
  vboard::PaceCounts before = board.paceCounts();
  for (int k = 0; k < downloads; ++k) {
    auto start = Clock::now();
    bool sent = board.sendRequest(download);
    std::optional<vboard::Bytes> wire = board.takeBulk(DOWNLOAD_BYTES, HOST_WAIT);
    auto end = Clock::now();
    if (!sent || !wire || !downloadIsWhole(*wire, image)) return run;
    run.wallMs.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  vboard::PaceCounts after = board.paceCounts();
  run.bus = {after.packets - before.packets, after.busyFrames - before.busyFrames,
             after.fullFrames - before.fullFrames};
  if (!board.sendRequest(board_requests::request(REQ_END))) return run;
  run.processorMs = host.reapProcessorMs(run.peakKiB);
  server.stop();
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

const char* verdict(bool met, bool smoke) {
  return smoke ? "(smoke run)" : met ? "met" : "MISSED";
}

struct Figures {
  std::vector<double> idleCpu, firstCpu, warmCpu, firstWall, warmWall;
  long peakKiB = 0;
};

// Each round: a host that downloads nothing, one that downloads once, one that downloads
// 1 + warm times. False when a download did not arrive whole or a host did not end.
bool runRounds(const fs::path& folder, const hex_records::Bytes& image, Settings settings,
               Figures& figures) {
  for (int round = 0; round < settings.rounds; ++round) {
    HostRun idle = runHost(folder, image, 0);
    HostRun first = runHost(folder, image, 1);
    HostRun warm = runHost(folder, image, 1 + settings.warm);
    if (idle.processorMs < 0 || first.processorMs < 0 || warm.processorMs < 0) return false;
    figures.idleCpu.push_back(idle.processorMs);
    figures.firstCpu.push_back(first.processorMs - idle.processorMs);
    figures.warmCpu.push_back((warm.processorMs - first.processorMs) / settings.warm);
    figures.firstWall.push_back(first.wallMs[0]);
    figures.warmWall.insert(figures.warmWall.end(), warm.wallMs.begin() + 1, warm.wallMs.end());
    figures.peakKiB = std::max({figures.peakKiB, first.peakKiB, warm.peakKiB});
  }
  return true;
}

// Prints the figures beside their goals; true when every goal is met.
bool printFigures(const Figures& figures, Settings settings, bool smoke) {
  double firstCpuMs = median(figures.firstCpu), warmWallMs = median(figures.warmWall);
  double peakMiB = static_cast<double>(figures.peakKiB) / 1024;
  std::printf(
      "1 MiB download through the USB/IP driver and the virtual board, %d fresh hosts,"
      " %d warm downloads each; medians\n",
      settings.rounds, settings.warm);
  std::printf(
      "  host processor time, first download of a fresh process: %6.1f ms"
      "   goal <= 5 ms: %s\n",
      firstCpuMs, verdict(firstCpuMs <= 5, smoke));
  std::printf("  host processor time, warm download:                     %6.1f ms per MiB\n",
              median(figures.warmCpu));
  std::printf("  host processor time, a host that downloads nothing:     %6.1f ms\n",
              median(figures.idleCpu));
  std::printf("  time REQ_DOWNLOAD to the empty block, first download:   %6.1f ms\n",
              median(figures.firstWall));
  std::printf(
      "  time REQ_DOWNLOAD to the empty block, warm download:    %6.1f ms"
      "   goal <= 20 ms: %s\n",
      warmWallMs, verdict(warmWallMs <= 20, smoke));
  std::printf(
      "  host peak resident memory:                              %6.1f MiB"
      "  goal < 8 MiB: %s\n",
      peakMiB, verdict(peakMiB < 8, smoke));
  return firstCpuMs <= 5 && warmWallMs <= 20 && peakMiB < 8;
}

// A full-speed bus takes at most 19 packets a frame of 1 ms: the 16641 packets of the
// download need 876 frames. A fresh host each run; true when the goal is met.
bool runPaced(const fs::path& folder, const hex_records::Bytes& image, int runs, bool smoke) {
  constexpr double BUS_MS = 876, GOAL_MS = 1.05 * BUS_MS;
  std::vector<double> wall, fullShare;
  for (int k = 0; k < runs; ++k) {
    HostRun run = runHost(folder, image, 1, vboard::Pace::FullSpeed);
    if (run.processorMs < 0) {
      std::printf("paced download: it did not arrive whole, or the host did not end\n");
      return false;
    }
    wall.push_back(run.wallMs[0]);
    fullShare.push_back(run.bus.busyFrames == 0 ? 0
                                                : 100.0 * static_cast<double>(run.bus.fullFrames) /
                                                      static_cast<double>(run.bus.busyFrames));
  }
  double wallMs = median(wall);
  std::printf(
      "1 MiB download against the board paced as a full-speed bus, %d fresh hosts; medians\n",
      runs);
  std::printf(
      "  time REQ_DOWNLOAD to the empty block:  %6.1f ms   goal <= %.0f ms (1.05 x %.0f): %s\n",
      wallMs, GOAL_MS, BUS_MS, verdict(wallMs <= GOAL_MS, smoke));
  std::printf("  frames that carried all 19 packets:    %6.1f%% of the frames that carried any\n",
              median(fullShare));
  return wallMs <= GOAL_MS;
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  Settings settings = smoke ? Settings{1, 2} : Settings{7, 10};
  fs::path folder = fs::temp_directory_path() / ("brinehost-bench-" + std::to_string(getpid()));
  fs::create_directories(folder);
  hex_records::Bytes image = hex_records::randomBytes(IMAGE_SIZE, 42);
  std::ofstream(folder / "image.hex", std::ios::binary) << hex_records::s3Lines(BASE, image);
  Figures figures;
  bool ran = runRounds(folder, image, settings, figures);
  if (!ran) std::printf("download bench: a download did not arrive whole, or a host did not end\n");
  bool met = ran && printFigures(figures, settings, smoke);
  std::printf("\n");
  met = runPaced(folder, image, smoke ? 1 : 3, smoke) && met;
  fs::remove_all(folder);
  return ran && (smoke || met) ? 0 : 1;
}

// A full 1 MiB image downloaded by the real brinehost, a fresh process each time, through
// the USB/IP driver: against the virtual board in this process, against the standalone
// brine-board process, and against the board paced as a full-speed bus. Every host is a
// whole process, reaped, so that its processor time (all threads, user and system) is the
// kernel's own account of it, and its peak memory is its own: read from /proc/PID/status
// (VmHWM) while it stops at its exit, before its memory is gone. (ru_maxrss of a spawned
// child carries the spawner's peak when it is larger.) Each round runs, interleaved:
//   - a host that downloads a tiny image: the cost of everything but the data;
//   - one that downloads the 1 MiB image once; the difference is the cost of a MiB;
//   - one that downloads 1 + WARM times: the warm downloads;
//   - one against brine-board, which times the download itself and sends back a digest.
// Every download is checked byte for byte (by brine-board: by its digest) before its time
// counts.
//   download_bench [--smoke]
#include <fcntl.h>
#include <spawn.h>
#include <sys/ptrace.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/board_requests.h"
#include "common/protocol.h"
#include "common/wire.h"
#include "tests/support/hex_records.h"
#include "vboard/firmware.h"
#include "vboard/sample_program.h"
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
// The tiny image: its page's block, then the empty block.
constexpr size_t TINY_SIZE = 64;
constexpr size_t TINY_DOWNLOAD_BYTES = 65 * 64 + 64;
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

// The tiny image's wire bytes: its 64 bytes at the start of its page's block, then the
// empty block.
bool tinyDownloadIsWhole(const vboard::Bytes& wire, const hex_records::Bytes& tiny) {
  const uint8_t* last = wire.data() + 65 * 64;
  return wire.size() == TINY_DOWNLOAD_BYTES && getLe32(wire.data()) == BASE &&
         getLe32(wire.data() + 4) == 4096 &&
         std::equal(tiny.begin(), tiny.begin() + 56, wire.data() + 8) &&
         std::equal(tiny.begin() + 56, tiny.end(), wire.data() + 64) && getLe32(last) == 0 &&
         getLe32(last + 4) == 0;
}

struct Reaped {
  bool exited = false;  // of itself, with status 0
  double processorMs = -1;
  long peakKiB = -1;  // VmHWM at its exit; -1 when it could not be read
};

// The VmHWM line of a process's status, in KiB, or -1.
long highWaterKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A whole child process, with its environment given some settings of its own; traced
// only for its exit, where its peak memory is read before it is gone.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& settings,
        const fs::path& folder, const fs::path& output) {
    std::vector<std::string> environment = settings;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view text = *entry;
      bool overridden = std::any_of(settings.begin(), settings.end(), [&](const std::string& s) {
        return text.substr(0, text.find('=') + 1) == s.substr(0, s.find('=') + 1);
      });
      if (!overridden) environment.emplace_back(text);
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (std::string& word : words) args.push_back(word.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    if (posix_spawn(&pid_, words[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    traced_ = pid_ > 0 && ptrace(PTRACE_SEIZE, pid_, nullptr, PTRACE_O_TRACEEXIT) == 0;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits for the child's end (killed after HOST_WAIT).
  Reaped reap() {
    Reaped reaped;
    auto deadline = Clock::now() + HOST_WAIT;
    while (pid_ > 0) {
      rusage usage{};
      int status = 0;
      pid_t done = wait4(pid_, &status, WNOHANG, &usage);
      if (done == pid_ && WIFSTOPPED(status)) {
        // Its exit, with its memory still there; or a signal, handed on.
        bool atExit = status >> 8 == (SIGTRAP | PTRACE_EVENT_EXIT << 8);
        if (atExit) reaped.peakKiB = highWaterKiB(pid_);
        ptrace(PTRACE_CONT, pid_, nullptr, atExit ? 0 : WSTOPSIG(status));
        continue;
      }
      if (done == pid_) {
        pid_ = -1;
        auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
        reaped.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        reaped.processorMs = ms(usage.ru_utime) + ms(usage.ru_stime);
        return reaped;
      }
      if (Clock::now() > deadline) return reaped;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return reaped;
  }

 private:
  pid_t pid_ = -1;
  bool traced_ = false;
};

std::vector<std::string> hostSettings(uint16_t port) {
  return {"MPUSBAPI_SERVER=127.0.0.1:" + std::to_string(port),
          std::string("LD_LIBRARY_PATH=") + USBIP_DRIVER_DIR};
}

struct HostRun {
  Reaped host;
  std::vector<double> wallMs;  // each download, REQ_DOWNLOAD to the empty block
  vboard::PaceCounts bus;      // what a paced bus carried during the downloads
  bool ok() const { return host.exited; }
};

struct Images {
  hex_records::Bytes image, tiny, standalone;
  uint64_t standaloneDigest = 0;
};

// Runs one host against a board in this process for `downloads` downloads of the 1 MiB
// image, or one of the tiny image; on a paced bus or not.
HostRun runHost(const fs::path& folder, const Images& images, int downloads,
                vboard::Pace pace = vboard::Pace::Unlimited) {
  HostRun run;
  vboard::VirtualBoard server;
  vboard::Device& board = server.addDevice();
  board.setPace(pace);
  if (!server.start("127.0.0.1", 0)) return run;
  Child host({BRINEHOST_EXE, "image.hex"}, hostSettings(server.port()), folder, "/dev/null");
  if (!host.started() || !board.waitForPendingRead(1, HOST_WAIT)) return run;
  bool tiny = downloads == 0;
  RequestPacket download = board_requests::downloadRequest(BASE, tiny ? "tiny.hex" : "image.hex");
  vboard::PaceCounts before = board.paceCounts();
  for (int k = 0; k < std::max(downloads, 1); ++k) {
    auto start = Clock::now();
    bool sent = board.sendRequest(download);
    std::optional<vboard::Bytes> wire =
        board.takeBulk(tiny ? TINY_DOWNLOAD_BYTES : DOWNLOAD_BYTES, HOST_WAIT);
    auto end = Clock::now();
    if (!sent || !wire) return run;
    if (tiny ? !tinyDownloadIsWhole(*wire, images.tiny) : !downloadIsWhole(*wire, images.image)) {
      return run;
    }
    run.wallMs.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  vboard::PaceCounts after = board.paceCounts();
  run.bus = {after.packets - before.packets, after.busyFrames - before.busyFrames,
             after.fullFrames - before.fullFrames};
  if (!board.sendRequest(board_requests::request(REQ_END))) return run;
  run.host = host.reap();
  server.stop();
  return run;
}

// The port that brine-board wrote to its port file, or 0 once it has ended or the wait
// has passed.
uint16_t boardPort(const fs::path& portFile) {
  auto deadline = Clock::now() + HOST_WAIT;
  while (Clock::now() < deadline) {
    std::ifstream file(portFile);
    unsigned port = 0;
    if (file >> port && port != 0) return static_cast<uint16_t>(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}

// brine-board's own time of the download, when it reported the bytes it was sent.
std::optional<double> boardDownloadMs(const fs::path& log, const Images& images) {
  std::ifstream file(log);
  std::string line;
  const std::string mark = "[board] download time ";
  while (std::getline(file, line)) {
    if (line.rfind(mark, 0) != 0) continue;
    double ms = 0;
    size_t bytes = 0;
    unsigned long long digest = 0;
    if (std::sscanf(line.c_str() + mark.size(), "%lf ms, %zu bytes, digest %llx", &ms, &bytes,
                    &digest) == 3 &&
        bytes == images.standalone.size() + 16 && digest == images.standaloneDigest) {
      return ms;
    }
  }
  return std::nullopt;
}

// One host against a fresh brine-board process, which times the download itself.
std::optional<double> runStandalone(const fs::path& folder, const Images& images) {
  fs::path portFile = folder / "board.port", log = folder / "board.log";
  fs::remove(portFile);
  Child board({BRINE_BOARD_EXE, "--port=0", "--port-file=" + portFile.string(), "--time-download",
               "--wait-ms=20000"},
              {}, folder, log);
  uint16_t port = boardPort(portFile);
  if (!board.started() || port == 0) return std::nullopt;
  Child host({BRINEHOST_EXE, "bench.hex"}, hostSettings(port), folder, "/dev/null");
  if (!host.reap().exited || !board.reap().exited) return std::nullopt;
  return boardDownloadMs(log, images);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

const char* verdict(bool met, bool smoke) {
  return smoke ? "(smoke run)" : met ? "met" : "MISSED";
}

struct Figures {
  std::vector<double> tinyCpu, firstCpu, warmCpu, firstWall, warmWall, standaloneWall;
  long peakKiB = 0;
  bool peakKnown = true;
};

// The rounds, interleaved; false when a download did not arrive whole or a host did not end.
bool runRounds(const fs::path& folder, const Images& images, Settings settings, Figures& figures) {
  for (int round = 0; round < settings.rounds; ++round) {
    HostRun tiny = runHost(folder, images, 0);
    HostRun first = runHost(folder, images, 1);
    HostRun warm = runHost(folder, images, 1 + settings.warm);
    std::optional<double> standalone = runStandalone(folder, images);
    if (!tiny.ok() || !first.ok() || !warm.ok() || !standalone) return false;
    figures.tinyCpu.push_back(tiny.host.processorMs);
    figures.firstCpu.push_back(first.host.processorMs - tiny.host.processorMs);
    figures.warmCpu.push_back((warm.host.processorMs - first.host.processorMs) / settings.warm);
    figures.firstWall.push_back(first.wallMs[0]);
    figures.warmWall.insert(figures.warmWall.end(), warm.wallMs.begin() + 1, warm.wallMs.end());
    figures.standaloneWall.push_back(*standalone);
    for (const HostRun* run : {&first, &warm}) {
      figures.peakKnown = figures.peakKnown && run->host.peakKiB >= 0;
      figures.peakKiB = std::max(figures.peakKiB, run->host.peakKiB);
    }
  }
  return true;
}

// Prints the figures beside their goals; true when every goal is met.
bool printFigures(const Figures& figures, Settings settings, bool smoke) {
  double mibCpuMs = median(figures.firstCpu), warmWallMs = median(figures.warmWall);
  double standaloneMs = median(figures.standaloneWall);
  double peakMiB = static_cast<double>(figures.peakKiB) / 1024;
  bool peakMet = figures.peakKnown && peakMiB < 6;
  std::printf(
      "1 MiB download through the USB/IP driver, %d fresh hosts of each kind, %d warm"
      " downloads each; medians\n",
      settings.rounds, settings.warm);
  std::printf(
      "  host processor time per MiB, fresh process (1 MiB minus tiny):   %6.1f ms"
      "   goal <= 4 ms: %s\n",
      mibCpuMs, verdict(mibCpuMs <= 4, smoke));
  std::printf(
      "  host processor time, warm download:                              %6.1f ms per MiB\n",
      median(figures.warmCpu));
  std::printf("  host processor time, a host that downloads a tiny image:        %6.1f ms\n",
              median(figures.tinyCpu));
  std::printf("  REQ_DOWNLOAD to the empty block, in-process board, first:       %6.1f ms\n",
              median(figures.firstWall));
  std::printf(
      "  REQ_DOWNLOAD to the empty block, in-process board, warm:        %6.1f ms"
      "   goal <= 20 ms: %s\n",
      warmWallMs, verdict(warmWallMs <= 20, smoke));
  std::printf(
      "  REQ_DOWNLOAD to the empty block, brine-board process (its clock): %4.1f ms"
      "   goal <= 15 ms: %s\n",
      standaloneMs, verdict(standaloneMs <= 15, smoke));
  if (figures.peakKnown) {
    std::printf(
        "  host peak resident memory (VmHWM at its exit):                   %6.1f MiB  goal < 6 "
        "MiB: %s\n",
        peakMiB, verdict(peakMet, smoke));
  } else {
    std::printf("  host peak resident memory: cannot be read (no ptrace here)  goal < 6 MiB: %s\n",
                verdict(false, smoke));
  }
  return mibCpuMs <= 4 && warmWallMs <= 20 && standaloneMs <= 15 && peakMet;
}

// A full-speed bus takes at most 19 packets a frame of 1 ms: the 16641 packets of the
// download need 876 frames. A fresh host each run; true when the goal is met.
bool runPaced(const fs::path& folder, const Images& images, int runs, bool smoke) {
  constexpr double BUS_MS = 876, GOAL_MS = 1.05 * BUS_MS;
  std::vector<double> wall, fullShare;
  for (int k = 0; k < runs; ++k) {
    HostRun run = runHost(folder, images, 1, vboard::Pace::FullSpeed);
    if (!run.ok()) {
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
      "  time REQ_DOWNLOAD to the empty block, paced bus:  %6.1f ms   goal <= %.0f ms (1.05 x "
      "%.0f):"
      " %s\n",
      wallMs, GOAL_MS, BUS_MS, verdict(wallMs <= GOAL_MS, smoke));
  std::printf(
      "  frames that carried all 19 packets:               %6.1f%% of the frames that carried "
      "any\n",
      median(fullShare));
  return wallMs <= GOAL_MS;
}

// The files the hosts download. brine-board's firmware checks the sample program, which
// its image begins with; the digest it reports covers every byte.
Images writeImages(const fs::path& folder) {
  Images images;
  images.image = hex_records::randomBytes(IMAGE_SIZE, 42);
  images.tiny = hex_records::randomBytes(TINY_SIZE, 7);
  std::ofstream(folder / "image.hex", std::ios::binary) << hex_records::s3Lines(BASE, images.image);
  std::ofstream(folder / "tiny.hex", std::ios::binary) << hex_records::s3Lines(BASE, images.tiny);
  images.standalone = hex_records::randomBytes(IMAGE_SIZE, 43);
  std::string text;
  vboard::MemoryMap expected;
  for (const vboard::SampleSegment& segment : vboard::sampleProgram()) {
    if (segment.base == vboard::SAMPLE_PROGRAM_BASE) {
      std::copy(segment.bytes.begin(), segment.bytes.end(), images.standalone.begin());
    } else {
      text += hex_records::s3Lines(segment.base, segment.bytes);
      expected.store({segment.base, segment.bytes});
    }
  }
  text = hex_records::s3Lines(vboard::SAMPLE_PROGRAM_BASE, images.standalone) + text;
  // The window goes out as its pages.
  for (size_t page = 0; page < PAGES; ++page) {
    auto from = images.standalone.begin() + static_cast<std::ptrdiff_t>(page * 4096);
    expected.store({vboard::SAMPLE_PROGRAM_BASE + static_cast<uint32_t>(page * 4096),
                    vboard::Bytes(from, from + 4096)});
  }
  images.standaloneDigest = vboard::memoryDigest(expected);
  std::ofstream(folder / "bench.hex", std::ios::binary) << text;
  return images;
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  Settings settings = smoke ? Settings{1, 2} : Settings{7, 10};
  fs::path folder = fs::temp_directory_path() / ("brinehost-bench-" + std::to_string(getpid()));
  fs::create_directories(folder);
  Images images = writeImages(folder);
  Figures figures;
  bool ran = runRounds(folder, images, settings, figures);
  if (!ran) std::printf("download bench: a download did not arrive whole, or a host did not end\n");
  bool met = ran && printFigures(figures, settings, smoke);
  std::printf("\n");
  met = runPaced(folder, images, smoke ? 1 : 3, smoke) && met;
  fs::remove_all(folder);
  return ran && (smoke || met) ? 0 : 1;
}

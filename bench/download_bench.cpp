// A full 1 MiB image downloaded by the real brinehost through the virtual board: the
// time from the board's REQ_DOWNLOAD to the arrival of the empty block, and the host's
// peak resident memory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "common/protocol.h"
#include "common/wire.h"
#include "tests/support/child_process.h"
#include "tests/support/hex_records.h"
#include "vboard/firmware.h"
#include "vboard/virtual_board.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t BASE = 0x9D000000;
constexpr size_t IMAGE_SIZE = 0x100000;
constexpr size_t PAGES = IMAGE_SIZE / 4096;
// 256 pages of 65 packets, then the empty block's one.
constexpr size_t DOWNLOAD_BYTES = PAGES * 65 * 64 + 64;

// The host's peak resident set in bytes, from its status file; 0 when unknown.
double peakResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024;
  }
  return 0;
}

// The host's processor time so far, user and system, in milliseconds.
double processorMs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  size_t afterName = text.rfind(')');
  if (afterName == std::string::npos) return 0;
  std::istringstream fields(text.substr(afterName + 2));
  std::string field;
  double ticks = 0;
  // utime and stime are the 12th and 13th fields after the name.
  for (int k = 1; k <= 13 && fields >> field; ++k) {
    if (k >= 12) ticks += std::stod(field);
  }
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Checks the wire bytes: every page at its address with its bytes, then the empty block.
bool downloadIsWhole(const vboard::Bytes& wire, const hex_records::Bytes& image) {
  for (size_t page = 0; page < PAGES; ++page) {
    const uint8_t* header = wire.data() + page * 65 * 64;
    if (getLe32(header) != BASE + page * 4096 || getLe32(header + 4) != 4096) return false;
    if (!std::equal(header + 8, header + 64, image.begin() + static_cast<long>(page * 4096))) {
      return false;
    }
    if (!std::equal(header + 64, header + 64 + 4040,
                    image.begin() + static_cast<long>(page * 4096 + 56))) {
      return false;
    }
  }
  const uint8_t* last = wire.data() + PAGES * 65 * 64;
  return getLe32(last) == 0 && getLe32(last + 4) == 0;
}

void fullImageThroughTheVirtualBoard(benchmark::State& state) {
  fs::path folder = fs::temp_directory_path() / ("brinehost-bench-" + std::to_string(getpid()));
  fs::create_directories(folder);
  hex_records::Bytes image = hex_records::randomBytes(IMAGE_SIZE, 42);
  std::ofstream(folder / "image.hex", std::ios::binary) << hex_records::s3Lines(BASE, image);

  vboard::VirtualBoard server;
  vboard::Device& board = server.addDevice();
  if (!server.start("127.0.0.1", 0)) {
    state.SkipWithError("the virtual board cannot listen");
    return;
  }
  child::Options options;
  options.program = BRINEHOST_EXE;
  options.arguments = {"brinehost", "image.hex"};
  options.environment = {{"LD_LIBRARY_PATH", USBIP_DRIVER_DIR},
                         {"MPUSBAPI_SERVER", "127.0.0.1:" + std::to_string(server.port())}};
  options.workingDirectory = folder.string();
  auto host = std::make_unique<child::ChildProcess>(options);
  if (!board.waitForPendingRead(1)) {
    state.SkipWithError("the host did not open the board");
    return;
  }
  RequestPacket download = vboard::codeRequest(REQ_DOWNLOAD);
  putLe32(download.bytes.data() + DOWNLOAD_BASE_OFFSET, BASE);
  std::string name = "image.hex";
  std::copy(name.begin(), name.end(), download.bytes.begin() + DOWNLOAD_NAME_OFFSET);

  double processorBefore = processorMs(host->pid());
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bool read = board.sendRequest(download);
    std::optional<vboard::Bytes> wire = board.takeBulk(DOWNLOAD_BYTES);
    auto end = std::chrono::steady_clock::now();
    if (!read || !wire || !downloadIsWhole(*wire, image)) {
      state.SkipWithError("the download did not arrive whole");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.counters["host_cpu_ms"] =
      (processorMs(host->pid()) - processorBefore) / static_cast<double>(state.iterations());
  state.counters["peak_rss_MiB"] = peakResidentBytes(host->pid()) / (1024 * 1024);
  board.sendRequest(vboard::codeRequest(REQ_END));
  host->waitForExit(std::chrono::seconds(10));
  host.reset();
  server.stop();
  fs::remove_all(folder);
}

BENCHMARK(fullImageThroughTheVirtualBoard)
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

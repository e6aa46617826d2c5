// The reader and the image staging on hex files named on the command line, with a
// sender that only counts packets:  hex_reader_bench [benchmark flags] FILE...
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/shared_state.h"
#include "download/block_transfer.h"
#include "download/download_job.h"
#include "download/image_staging.h"
#include "link/driver_table.h"
#include "link/pipes.h"

namespace {

uint64_t packetsSent = 0;

// Reports the full length as transferred and returns 1 without touching the data, so no driver or
// bus time enters the figures.
uint32_t countWrite(MPUSB_HANDLE, const void*, uint32_t length, uint32_t* transferred, uint32_t) {
  ++packetsSent;
  *transferred = length;
  return 1;
}

void readFile(benchmark::State& state, const std::string& path) {
  uint64_t fileSize = std::filesystem::file_size(path);
  // The library may call this function several times while it settles the iteration count; the
  // reset keeps earlier calls out of the average below.
  packetsSent = 0;
  for (auto _ : state) {
    // Each iteration opens the file afresh, since the previous one read it to its end; the open
    // and close are therefore timed too.
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
      state.SkipWithError("cannot open the file");
      return;
    }
    int32_t result = downloadFile(file);
    std::fclose(file);
    if (result != 0) {
      state.SkipWithError("the file did not read to its end");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(fileSize * state.iterations()));
  // Packets per pass: 300 counted over 3 iterations show as 100.
  state.counters["packets"] = benchmark::Counter(static_cast<double>(packetsSent) /
                                                 static_cast<double>(state.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
  // Takes the benchmark flags it knows out of argv, which leaves the file names for the loop
  // below.
  benchmark::Initialize(&argc, argv);
  usbDriver = DriverTable{};
  usbDriver.MPUSBWrite = countWrite;
  transferPass = passGeneration.load();
  imageBase = 0;
  for (int i = 1; i < argc; ++i) {
    std::string path = argv[i];
    benchmark::RegisterBenchmark(std::filesystem::path(path).filename().c_str(), readFile, path)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// 64-byte writes through the USB/IP driver to the virtual board on the loopback: queued
// (time-out INFINITE, as the host sends) against completed one by one (a finite time-out).
// A full-speed bus carries at most 19 such packets a millisecond, about 1.2 MB/s.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <thread>

#include "contracts/mpusbapi.h"
#include "vboard/virtual_board.h"

namespace {

void writePackets(benchmark::State& state, uint32_t timeoutMs) {
  vboard::VirtualBoard server;
  vboard::Device& board = server.addDevice();
  if (!server.start("127.0.0.1", 0)) {
    state.SkipWithError("cannot listen");
    return;
  }
  std::string address = "127.0.0.1:" + std::to_string(server.port());
  setenv("MPUSBAPI_SERVER", address.c_str(), 1);
  MPUSB_HANDLE out2 = _MPUSBOpen(0, MPUSB_BOARD_SELECTOR, MPUSB_ENDPOINT2_PIPE, MP_WRITE, 0);
  if (out2 == MPUSB_INVALID_HANDLE_VALUE) {
    state.SkipWithError("cannot open the pipe");
    return;
  }
  uint8_t packet[64] = {};
  const int64_t perIteration = state.range(0);
  for (auto _ : state) {
    for (int64_t k = 0; k < perIteration; ++k) {
      uint32_t n = 0;
      _MPUSBWrite(out2, packet, sizeof packet, &n, timeoutMs);
    }
    // The board takes what arrived, so that its buffer stays small.
    state.PauseTiming();
    board.takeBulk(board.unreadBytes(2));
    state.ResumeTiming();
  }
  _MPUSBClose(out2);
  state.SetBytesProcessed(state.iterations() * perIteration * 64);
}

void queuedWrites(benchmark::State& state) {
  writePackets(state, MPUSB_INFINITE);
}
void completedWrites(benchmark::State& state) {
  writePackets(state, 5000);
}

BENCHMARK(queuedWrites)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(completedWrites)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

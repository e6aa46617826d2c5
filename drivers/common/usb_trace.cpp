#include "drivers/common/usb_trace.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// Room for several thousand packets' records, so that a download never waits for the disk
// unless the disk falls far behind.
constexpr size_t RING_SIZE = size_t{4} << 20;
// The writer takes what has gathered in pieces of this size, and is woken early once this
// much waits; otherwise it looks every WRITER_PERIOD.
constexpr size_t WRITE_PIECE = 64 * 1024;
constexpr auto WRITER_PERIOD = std::chrono::milliseconds(50);
constexpr auto FLUSH_LIMIT = std::chrono::seconds(3);
constexpr auto EXIT_LOCK_LIMIT = std::chrono::seconds(1);

struct TraceState {
  std::mutex lock;
  std::condition_variable changed;
  std::FILE* file = nullptr;
  std::array<uint8_t, RING_SIZE> ring{};
  size_t head = 0;  // total bytes queued
  size_t tail = 0;  // total bytes taken by the writer
  bool writing = false;
  bool writerWaiting = false;
  bool flushWanted = false;
  std::array<uint8_t, TRACE_RECORD_LIMIT> record{};
  std::array<uint8_t, WRITE_PIECE> piece{};
};

// Never destroyed: the writer thread and the exit flush may still use it while static
// objects are torn down.
TraceState& state() {
  static TraceState* traceState = new TraceState;
  return *traceState;
}

TraceTime now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return {micros / 1000000, static_cast<int32_t>(micros % 1000000)};
}

// Copies `count` bytes from the ring at total offset `from` (the ring wraps).
void copyFromRing(const TraceState& s, size_t from, uint8_t* out, size_t count) {
  size_t at = from % RING_SIZE;
  size_t first = std::min(count, RING_SIZE - at);
  std::memcpy(out, s.ring.data() + at, first);
  std::memcpy(out + first, s.ring.data(), count - first);
}

void writerLoop() {
  TraceState& s = state();
  std::unique_lock held(s.lock);
  for (;;) {
    s.writerWaiting = true;
    s.changed.wait_for(held, WRITER_PERIOD,
                       [&] { return s.head - s.tail >= WRITE_PIECE || s.flushWanted; });
    s.writerWaiting = false;
    s.flushWanted = false;
    while (s.head != s.tail) {
      size_t count = std::min(s.head - s.tail, WRITE_PIECE);
      copyFromRing(s, s.tail, s.piece.data(), count);
      s.tail += count;
      s.writing = true;
      held.unlock();
      std::fwrite(s.piece.data(), 1, count, s.file);
      held.lock();
      s.writing = false;
      s.changed.notify_all();
    }
  }
}

// At exit the writer may already be gone (on Windows a DLL's exit handlers run after the
// other threads have ended), so whatever is left is written here, with bounded waits.
void flushAtExit() {
  TraceState& s = state();
  // A lock held by a thread that no longer runs is never given back: try for a while.
  auto deadline = std::chrono::steady_clock::now() + EXIT_LOCK_LIMIT;
  while (!s.lock.try_lock()) {
    if (std::chrono::steady_clock::now() > deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::unique_lock held(s.lock, std::adopt_lock);
  s.changed.wait_for(held, EXIT_LOCK_LIMIT, [&] { return !s.writing; });
  while (s.head != s.tail) {
    size_t count = std::min(s.head - s.tail, WRITE_PIECE);
    copyFromRing(s, s.tail, s.piece.data(), count);
    s.tail += count;
    std::fwrite(s.piece.data(), 1, count, s.file);
  }
  std::fflush(s.file);
}

bool startFromEnvironment() {
  const char* path = std::getenv("MPUSBAPI_TRACE");
  return path != nullptr && path[0] != '\0' && traceStart(path);
}

std::once_flag environmentRead;
std::atomic<bool> tracing = false;

}  // namespace

bool traceStart(const char* path) {
  TraceState& s = state();
  std::lock_guard held(s.lock);
  if (s.file != nullptr) return false;
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "mpusbapi: cannot create the trace file %s: %s\n", path,
                 std::strerror(errno));
    return false;
  }
  uint8_t header[TRACE_FILE_HEADER_SIZE];
  encodeTraceFileHeader(header);
  std::fwrite(header, 1, sizeof header, file);
  s.file = file;
  std::thread(writerLoop).detach();
  std::atexit(flushAtExit);
  tracing = true;
  return true;
}

bool traceEnabled() {
  std::call_once(environmentRead, [] {
    if (!tracing) startFromEnvironment();
  });
  return tracing;
}

void traceTransfer(const TraceTransfer& transfer) {
  if (!traceEnabled()) return;
  TraceState& s = state();
  std::unique_lock held(s.lock);
  size_t size = encodeTraceRecord(transfer, now(), s.record.data());
  // A full ring makes the driver wait for the disk rather than lose a record.
  s.changed.wait(held, [&] { return RING_SIZE - (s.head - s.tail) >= size; });
  size_t at = s.head % RING_SIZE;
  size_t first = std::min(size, RING_SIZE - at);
  std::memcpy(s.ring.data() + at, s.record.data(), first);
  std::memcpy(s.ring.data(), s.record.data() + first, size - first);
  s.head += size;
  if (s.writerWaiting && s.head - s.tail >= WRITE_PIECE) s.changed.notify_all();
}

void traceFlush() {
  if (!traceEnabled()) return;
  TraceState& s = state();
  std::unique_lock held(s.lock);
  s.flushWanted = true;
  s.changed.notify_all();
  s.changed.wait_for(held, FLUSH_LIMIT, [&] { return s.head == s.tail && !s.writing; });
  std::fflush(s.file);
}

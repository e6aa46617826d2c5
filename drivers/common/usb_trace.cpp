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
#include <string>
#include <thread>

#include "common/wire.h"
#include "drivers/common/usb_trace_file.h"

namespace {

// Room for several thousand packets' records, so that a download never waits for the disk
// unless the disk falls far behind.
constexpr size_t RING_SIZE = size_t{4} << 20;
// The writer takes whole records in pieces of about this size, and is woken early once
// this much waits. A record that comes while the writer is idle wakes it at once; records
// that come while it writes wait at most GATHER_PERIOD, so every record is in the file
// within a few tens of milliseconds of its transfer, whatever ends the process then.
constexpr size_t WRITE_PIECE = 64 * 1024;
constexpr size_t PIECE_ROOM = WRITE_PIECE + TRACE_RECORD_LIMIT;
constexpr auto GATHER_PERIOD = std::chrono::milliseconds(10);
constexpr auto FLUSH_LIMIT = std::chrono::seconds(3);
constexpr auto EXIT_LOCK_LIMIT = std::chrono::seconds(1);

// The ring and the flags are guarded by `lock`. `piece`, `written` and the file's writes
// belong to whoever set `writing` under the lock (the writer thread, or the exit flush),
// which touches them with the lock given up.
struct TraceState {
  std::mutex lock;
  std::condition_variable changed;
  int file = -1;
  std::string path;
  std::array<uint8_t, RING_SIZE> ring{};
  size_t head = 0;  // total bytes queued, always at a record's end
  size_t tail = 0;  // total bytes taken by the writer, always at a record's end
  bool writing = false;
  bool writerIdle = false;     // waiting for the first record in an empty ring
  bool writerWaiting = false;  // gathering records before the next write
  bool flushWanted = false;
  bool failed = false;   // a write failed: records are dropped from then on
  uint64_t written = 0;  // bytes of whole records in the file
  std::array<uint8_t, TRACE_RECORD_LIMIT> record{};
  std::array<uint8_t, PIECE_ROOM> piece{};
};

std::atomic<bool> tracing = false;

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

size_t recordSizeAt(const TraceState& s, size_t from) {
  uint8_t lengthField[4];
  copyFromRing(s, from + 8, lengthField, sizeof lengthField);
  return TRACE_PACKET_HEADER_SIZE + getLe32(lengthField);
}

// Bytes of the whole records from the tail that make the next piece: at least one record,
// and no more than fit in WRITE_PIECE after the first.
size_t nextPieceSize(const TraceState& s) {
  size_t size = 0;
  while (s.tail + size != s.head) {
    size_t next = recordSizeAt(s, s.tail + size);
    if (size > 0 && size + next > WRITE_PIECE) break;
    size += next;
  }
  return size;
}

// The bytes of the whole records at the start of a piece of which `wrote` reached the file.
size_t wholeRecordsIn(const uint8_t* piece, size_t wrote) {
  size_t whole = 0;
  while (whole + TRACE_PACKET_HEADER_SIZE <= wrote) {
    size_t next = TRACE_PACKET_HEADER_SIZE + getLe32(piece + whole + 8);
    if (whole + next > wrote) break;
    whole += next;
  }
  return whole;
}

// Said once: the file ends here, the host goes on without recording. Under the lock.
void giveUp(TraceState& s, int error) {
  s.failed = true;
  tracing = false;
  std::fprintf(stderr,
               "mpusbapi: the trace %s is incomplete: writing it failed (%s); its records end "
               "there and the transfers go on unrecorded: free space or name another file in "
               "MPUSBAPI_TRACE\n",
               s.path.c_str(), std::strerror(error));
}

// Writes one piece, without the lock; on a failure the file is cut back to its last whole
// record and the error is given (0 when all was written).
int writePiece(TraceState& s, size_t count) {
  size_t wrote = traceFileWrite(s.file, s.piece.data(), count);
  if (wrote == count) {
    s.written += count;
    return 0;
  }
  int error = errno;
  s.written += wholeRecordsIn(s.piece.data(), wrote);
  traceFileTruncate(s.file, s.written);
  return error;
}

// Takes everything queued, in pieces of whole records; the lock is held on entry and on
// return, and given up for each write.
void drainRing(TraceState& s, std::unique_lock<std::mutex>& held) {
  for (;;) {
    // The exit flush and the writer never write at once: records stay in order.
    s.changed.wait(held, [&] { return !s.writing; });
    if (s.head == s.tail) break;
    if (s.failed) {
      s.tail = s.head;
      break;
    }
    size_t count = nextPieceSize(s);
    copyFromRing(s, s.tail, s.piece.data(), count);
    s.tail += count;
    s.writing = true;
    held.unlock();
    int error = writePiece(s, count);
    held.lock();
    s.writing = false;
    if (error != 0) giveUp(s, error);
    s.changed.notify_all();
  }
  s.changed.notify_all();
}

void writerLoop() {
  TraceState& s = state();
  std::unique_lock held(s.lock);
  for (;;) {
    if (s.head == s.tail) {
      s.writerIdle = true;
      s.changed.wait(held, [&] { return s.head != s.tail || s.flushWanted; });
      s.writerIdle = false;
    } else {
      s.writerWaiting = true;
      s.changed.wait_for(held, GATHER_PERIOD,
                         [&] { return s.head - s.tail >= WRITE_PIECE || s.flushWanted; });
      s.writerWaiting = false;
    }
    s.flushWanted = false;
    drainRing(s, held);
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
  if (s.writing) return;
  drainRing(s, held);
}

bool startFromEnvironment() {
  const char* path = std::getenv("MPUSBAPI_TRACE");
  return path != nullptr && path[0] != '\0' && traceStart(path);
}

std::once_flag environmentRead;

}  // namespace

bool traceStart(const char* path) {
  TraceState& s = state();
  std::lock_guard held(s.lock);
  if (s.file >= 0) return false;
  int file = traceFileCreate(path);
  if (file < 0) {
    std::fprintf(stderr,
                 "mpusbapi: cannot create the trace file %s: %s; the transfers go on "
                 "unrecorded: name a file that can be written in MPUSBAPI_TRACE\n",
                 path, std::strerror(errno));
    return false;
  }
  s.file = file;
  s.path = path;
  uint8_t header[TRACE_FILE_HEADER_SIZE];
  encodeTraceFileHeader(header);
  if (traceFileWrite(file, header, sizeof header) != sizeof header) {
    giveUp(s, errno);
    return false;
  }
  s.written = sizeof header;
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
  if (s.failed) return;
  size_t size = encodeTraceRecord(transfer, now(), s.record.data());
  // A full ring makes the driver wait for the disk rather than lose a record.
  s.changed.wait(held, [&] { return RING_SIZE - (s.head - s.tail) >= size; });
  size_t at = s.head % RING_SIZE;
  size_t first = std::min(size, RING_SIZE - at);
  std::memcpy(s.ring.data() + at, s.record.data(), first);
  std::memcpy(s.ring.data(), s.record.data() + first, size - first);
  s.head += size;
  if (s.writerIdle || (s.writerWaiting && s.head - s.tail >= WRITE_PIECE)) {
    s.changed.notify_all();
  }
}

void traceFlush() {
  if (!traceEnabled()) return;
  TraceState& s = state();
  std::unique_lock held(s.lock);
  s.flushWanted = true;
  s.changed.notify_all();
  s.changed.wait_for(held, FLUSH_LIMIT, [&] { return s.head == s.tail && !s.writing; });
}

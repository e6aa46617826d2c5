#include "drivers/common/usb_trace.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/thread_safety.h"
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

// `lock` comes after every driver lock, and none is taken after it: the drivers record
// transfers with their own locks held, so a record never waits here for anything but the
// lock (a full ring drops it).
// `piece`, `written` and the file's writes belong to whoever set `writing` under the lock
// (the writer thread, or the exit flush), which touches them with the lock given up;
// `file` is set once under the lock before the writer starts.
struct TraceState {
  Mutex lock;
  CondVar changed;
  int file = -1;
  std::string path GUARDED_BY(lock);
  std::array<uint8_t, RING_SIZE> ring GUARDED_BY(lock){};
  size_t head GUARDED_BY(lock) = 0;  // total bytes queued, always at a record's end
  size_t tail GUARDED_BY(lock) = 0;  // total bytes taken by the writer, at a record's end
  bool writing GUARDED_BY(lock) = false;
  bool writerIdle GUARDED_BY(lock) = false;     // waiting for the first record
  bool writerWaiting GUARDED_BY(lock) = false;  // gathering records before the next write
  bool flushWanted GUARDED_BY(lock) = false;
  bool failed GUARDED_BY(lock) = false;   // a write failed: records are dropped from then on
  uint64_t dropped GUARDED_BY(lock) = 0;  // records that found the ring full
  uint64_t written = 0;                   // bytes of whole records in the file
  std::array<uint8_t, TRACE_RECORD_LIMIT> record GUARDED_BY(lock){};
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
void copyFromRing(TraceState& s, size_t from, uint8_t* out, size_t count) REQUIRES(s.lock) {
  size_t at = from % RING_SIZE;
  size_t first = std::min(count, RING_SIZE - at);
  std::memcpy(out, s.ring.data() + at, first);
  std::memcpy(out + first, s.ring.data(), count - first);
}

size_t recordSizeAt(TraceState& s, size_t from) REQUIRES(s.lock) {
  uint8_t lengthField[4];
  copyFromRing(s, from + 8, lengthField, sizeof lengthField);
  return TRACE_PACKET_HEADER_SIZE + getLe32(lengthField);
}

// Bytes of the whole records from the tail that make the next piece: at least one record,
// and no more than fit in WRITE_PIECE after the first.
size_t nextPieceSize(TraceState& s) REQUIRES(s.lock) {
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
void giveUp(TraceState& s, int error) REQUIRES(s.lock) {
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
void drainRing(TraceState& s) REQUIRES(s.lock) {
  for (;;) {
    // The exit flush and the writer never write at once: records stay in order.
    while (s.writing) s.changed.wait(s.lock);
    if (s.head == s.tail) break;
    if (s.failed) {
      s.tail = s.head;
      break;
    }
    size_t count = nextPieceSize(s);
    copyFromRing(s, s.tail, s.piece.data(), count);
    s.tail += count;
    s.writing = true;
    s.lock.unlock();
    int error = writePiece(s, count);
    s.lock.lock();
    s.writing = false;
    if (error != 0) giveUp(s, error);
    s.changed.notifyAll();
  }
  s.changed.notifyAll();
}

void writerLoop() {
  TraceState& s = state();
  MutexLock held(s.lock);
  for (;;) {
    if (s.head == s.tail) {
      s.writerIdle = true;
      while (s.head == s.tail && !s.flushWanted) s.changed.wait(s.lock);
      s.writerIdle = false;
    } else {
      s.writerWaiting = true;
      auto deadline = std::chrono::steady_clock::now() + GATHER_PERIOD;
      while (s.head - s.tail < WRITE_PIECE && !s.flushWanted &&
             s.changed.waitUntil(s.lock, deadline)) {
      }
      s.writerWaiting = false;
    }
    s.flushWanted = false;
    drainRing(s);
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
  auto writerDeadline = std::chrono::steady_clock::now() + EXIT_LOCK_LIMIT;
  while (s.writing && s.changed.waitUntil(s.lock, writerDeadline)) {
  }
  if (!s.writing) {
    drainRing(s);
    if (s.dropped != 0) {
      std::fprintf(stderr,
                   "mpusbapi: the trace %s lacks %llu records: the disk fell behind the "
                   "transfers; trace to a faster disk\n",
                   s.path.c_str(), static_cast<unsigned long long>(s.dropped));
    }
  }
  s.lock.unlock();
}

bool startFromEnvironment() {
  const char* path = std::getenv("MPUSBAPI_TRACE");
  return path != nullptr && path[0] != '\0' && traceStart(path);
}

std::once_flag environmentRead;

}  // namespace

bool traceStart(const char* path) {
  TraceState& s = state();
  MutexLock held(s.lock);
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
  MutexLock held(s.lock);
  if (s.failed) return;
  size_t size = encodeTraceRecord(transfer, now(), s.record.data());
  // The caller may hold its driver's lock, and the writer may wait for a slow disk: the
  // record is dropped and counted rather than stall every transfer behind the disk.
  if (RING_SIZE - (s.head - s.tail) < size) {
    ++s.dropped;
    return;
  }
  size_t at = s.head % RING_SIZE;
  size_t first = std::min(size, RING_SIZE - at);
  std::memcpy(s.ring.data() + at, s.record.data(), first);
  std::memcpy(s.ring.data(), s.record.data() + first, size - first);
  s.head += size;
  if (s.writerIdle || (s.writerWaiting && s.head - s.tail >= WRITE_PIECE)) {
    s.changed.notifyAll();
  }
}

void traceFlush() {
  if (!traceEnabled()) return;
  TraceState& s = state();
  MutexLock held(s.lock);
  s.flushWanted = true;
  s.changed.notifyAll();
  auto deadline = std::chrono::steady_clock::now() + FLUSH_LIMIT;
  while ((s.head != s.tail || s.writing) && s.changed.waitUntil(s.lock, deadline)) {
  }
}

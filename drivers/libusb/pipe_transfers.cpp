#include "drivers/libusb/pipe_transfers.h"

#include <sys/time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/thread_safety.h"
#include "drivers/common/driver_vocabulary.h"
#include "drivers/libusb/transfer_trace.h"

namespace pipes {
namespace {

// Below this many in flight a queued write goes out at once; above it, writes gather in
// the next transfer until one completes, so a busy bus gets fewer, larger transfers.
constexpr unsigned SUBMIT_AHEAD = 4;
// Filled transfers of one pipe waiting for room in its window.
constexpr unsigned STAGE_LIMIT = 8;
// Two writing pipes (replies and blocks) each with a full window and stage, and room.
constexpr size_t POOL_TRANSFERS = 2 * (WRITE_WINDOW + STAGE_LIMIT) + 32;
constexpr uint16_t NO_ENTRY = 0xFFFF;

struct PoolEntry {
  libusb_transfer* transfer = nullptr;
  size_t pipe = 0;
  uint32_t length = 0;
  bool inUse = false;
  bool mergeable = false;  // every write in it was whole packets, so more may follow
  std::array<uint8_t, MERGE_BYTES> data;
};

struct Pipe {
  libusb_device_handle* handle = nullptr;
  uint8_t endpoint = 0;
  unsigned packetSize = 0;
  std::array<uint16_t, STAGE_LIMIT> staged{};
  unsigned stagedFirst = 0;
  unsigned stagedCount = 0;
  unsigned inFlight = 0;
  bool flushing = false;  // someone waits for the stage to empty: send what gathered
  bool ending = false;    // a close has begun: no new transfer starts
  bool closing = false;   // the close gave up waiting: what is staged is dropped
  bool failed = false;    // a queued write failed since the pipe's last call
  libusb_transfer* waited = nullptr;
  bool waitedBusy = false;
  bool waitedDone = false;
};

// Lock order: the driver's tableLock, then eventLock, then queueLock, then the trace's
// lock (transfers are recorded with queueLock held). The event thread takes queueLock
// only, in the completions.
Mutex eventLock;                            // guards eventRunning, the event thread's start
Mutex queueLock ACQUIRED_AFTER(eventLock);  // guards the pool and the pipes
// One condition for every pipe: a completion wakes all waiters, each checks its own pipe.
CondVar queueChanged;
std::array<PoolEntry, POOL_TRANSFERS> pool GUARDED_BY(queueLock);
std::array<Pipe, PIPE_SLOTS> pipeTable GUARDED_BY(queueLock);
unsigned mostInFlightSeen GUARDED_BY(queueLock) = 0;

CondVar eventEnded;
std::atomic<bool> eventStop{false};
bool eventRunning GUARDED_BY(eventLock) = false;

void eventLoop(libusb_context* context) {
  while (!eventStop.load()) {
    timeval wait{1, 0};
    libusb_handle_events_timeout_completed(context, &wait, nullptr);
  }
  MutexLock hold(eventLock);
  eventRunning = false;
  eventEnded.notifyAll();
}

void submitStaged(Pipe& pipe) REQUIRES(queueLock);

void LIBUSB_CALL queuedDone(libusb_transfer* transfer) {
  traceCompleted(transfer);
  MutexLock hold(queueLock);
  PoolEntry& entry = pool[reinterpret_cast<uintptr_t>(transfer->user_data)];
  Pipe& pipe = pipeTable[entry.pipe];
  // A queued write has no caller left to tell; the pipe's next call does.
  if (transfer->status != LIBUSB_TRANSFER_COMPLETED ||
      transfer->actual_length != static_cast<int>(entry.length)) {
    pipe.failed = true;
  }
  entry.inUse = false;
  --pipe.inFlight;
  submitStaged(pipe);
  queueChanged.notifyAll();
}

void LIBUSB_CALL waitedDone(libusb_transfer* transfer) {
  traceCompleted(transfer);
  MutexLock hold(queueLock);
  pipeTable[reinterpret_cast<uintptr_t>(transfer->user_data)].waitedDone = true;
  queueChanged.notifyAll();
}

// Sends staged transfers while the window has room; a transfer still gathering writes
// waits while enough others are in flight.
void submitStaged(Pipe& pipe) REQUIRES(queueLock) {
  while (pipe.stagedCount > 0 && pipe.inFlight < WRITE_WINDOW) {
    uint16_t index = pipe.staged[pipe.stagedFirst];
    PoolEntry& entry = pool[index];
    bool gathering = pipe.stagedCount == 1 && entry.mergeable && entry.length < MERGE_BYTES;
    if (gathering && pipe.inFlight >= SUBMIT_AHEAD && !pipe.flushing && !pipe.closing) return;
    pipe.stagedFirst = (pipe.stagedFirst + 1) % STAGE_LIMIT;
    --pipe.stagedCount;
    libusb_fill_bulk_transfer(entry.transfer, pipe.handle, pipe.endpoint, entry.data.data(),
                              static_cast<int>(entry.length), queuedDone,
                              reinterpret_cast<void*>(uintptr_t{index}), 0);
    traceSubmitted(entry.transfer);
    if (libusb_submit_transfer(entry.transfer) != 0) {
      traceSubmitRefused(entry.transfer);
      entry.inUse = false;
      pipe.failed = true;
      continue;
    }
    ++pipe.inFlight;
    if (pipe.inFlight > mostInFlightSeen) mostInFlightSeen = pipe.inFlight;
  }
}

// A free pool entry with its transfer, or NO_ENTRY.
uint16_t takeEntry() REQUIRES(queueLock) {
  for (size_t i = 0; i < POOL_TRANSFERS; ++i) {
    if (pool[i].inUse || pool[i].transfer == nullptr) continue;
    pool[i].inUse = true;
    return static_cast<uint16_t>(i);
  }
  return NO_ENTRY;
}

// The staged transfer that gathers writes, or nullptr.
PoolEntry* gatheringEntry(Pipe& pipe) REQUIRES(queueLock) {
  if (pipe.stagedCount == 0) return nullptr;
  unsigned last = (pipe.stagedFirst + pipe.stagedCount - 1) % STAGE_LIMIT;
  PoolEntry& entry = pool[pipe.staged[last]];
  return entry.mergeable ? &entry : nullptr;
}

// Waits for the pipe's stage to empty, for up to `timeoutMs` (without limit when 0).
bool drainStage(Pipe& pipe, uint32_t timeoutMs) REQUIRES(queueLock) {
  pipe.flushing = true;
  submitStaged(pipe);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool drained = true;
  while (drained && pipe.stagedCount != 0 && !pipe.closing) {
    if (timeoutMs == 0) {
      queueChanged.wait(queueLock);
    } else {
      drained = queueChanged.waitUntil(queueLock, deadline);
    }
  }
  pipe.flushing = false;
  return drained && pipe.stagedCount == 0;
}

// Every transfer is made before the event thread starts: the thread reaches a transfer
// through the kernel, which orders nothing that a thread checker can see.
void allocateTransfers() REQUIRES(eventLock) {
  MutexLock hold(queueLock);
  for (PoolEntry& entry : pool) {
    if (entry.transfer == nullptr) entry.transfer = libusb_alloc_transfer(0);
  }
  for (Pipe& pipe : pipeTable) {
    if (pipe.waited == nullptr) pipe.waited = libusb_alloc_transfer(0);
  }
}

}  // namespace

bool startEvents(libusb_context* context) {
  MutexLock hold(eventLock);
  if (eventRunning) return true;
  allocateTransfers();
  eventStop = false;
  eventRunning = true;
  std::thread(eventLoop, context).detach();
  return true;
}

void stopEvents(libusb_context* context) {
  MutexLock hold(eventLock);
  if (!eventRunning) return;
  eventStop = true;
  libusb_interrupt_event_handler(context);
  while (eventRunning) eventEnded.wait(eventLock);
}

void releaseTransfers() {
  MutexLock hold(queueLock);
  for (PoolEntry& entry : pool) {
    libusb_free_transfer(entry.transfer);
    entry.transfer = nullptr;
  }
  for (Pipe& pipe : pipeTable) {
    libusb_free_transfer(pipe.waited);
    pipe.waited = nullptr;
  }
}

void openPipe(size_t pipe, libusb_device_handle* handle, uint8_t endpoint) {
  int packet = libusb_get_max_packet_size(libusb_get_device(handle), endpoint);
  MutexLock hold(queueLock);
  Pipe& opened = pipeTable[pipe];
  opened.handle = handle;
  opened.endpoint = endpoint;
  opened.packetSize = packet > 0 ? static_cast<unsigned>(packet) : 0;
  opened.stagedCount = 0;
  opened.inFlight = 0;
  opened.flushing = false;
  opened.ending = false;
  opened.closing = false;
  opened.failed = false;
  opened.waitedBusy = false;
}

int transferWaited(size_t pipe, uint8_t* buffer, uint32_t length, uint32_t timeoutMs,
                   bool interrupt) {
  MutexLock hold(queueLock);
  Pipe& p = pipeTable[pipe];
  while (p.waitedBusy && !p.ending) queueChanged.wait(queueLock);
  bool earlierFailed = p.failed;
  p.failed = false;
  // libusb waits without limit for 0; a zero time-out still gets its one try.
  unsigned limit =
      timeoutMs == drivervocabulary::WAIT_WITHOUT_LIMIT ? 0 : (timeoutMs == 0 ? 1 : timeoutMs);
  // Queued writes go first, so that a timed write keeps its place after them.
  if (p.ending || p.waited == nullptr || !drainStage(p, limit)) return -1;
  auto fill = interrupt ? libusb_fill_interrupt_transfer : libusb_fill_bulk_transfer;
  fill(p.waited, p.handle, p.endpoint, buffer, static_cast<int>(length), waitedDone,
       reinterpret_cast<void*>(uintptr_t{pipe}), limit);
  p.waitedDone = false;
  traceSubmitted(p.waited);
  if (libusb_submit_transfer(p.waited) != 0) {
    traceSubmitRefused(p.waited);
    return -1;
  }
  p.waitedBusy = true;
  while (!p.waitedDone) queueChanged.wait(queueLock);
  p.waitedBusy = false;
  queueChanged.notifyAll();
  bool completed = p.waited->status == LIBUSB_TRANSFER_COMPLETED;
  return completed && !earlierFailed ? p.waited->actual_length : -1;
}

bool writeQueued(size_t pipe, const uint8_t* buffer, uint32_t length) {
  MutexLock hold(queueLock);
  Pipe& p = pipeTable[pipe];
  if (p.ending) return false;
  bool earlierFailed = p.failed;
  p.failed = false;
  bool wholePackets = p.packetSize != 0 && length != 0 && length % p.packetSize == 0;
  PoolEntry* gathering = gatheringEntry(p);
  if (gathering != nullptr && gathering->length + length <= MERGE_BYTES) {
    if (length != 0) std::memcpy(gathering->data.data() + gathering->length, buffer, length);
    gathering->length += length;
    // A short packet ends a bulk transfer, so nothing may follow it in the same one.
    gathering->mergeable = wholePackets;
  } else {
    if (gathering != nullptr) gathering->mergeable = false;
    uint16_t index = NO_ENTRY;
    while (!p.closing) {
      if (p.stagedCount < STAGE_LIMIT) index = takeEntry();
      if (index != NO_ENTRY) break;
      queueChanged.wait(queueLock);
    }
    if (index == NO_ENTRY) return false;
    PoolEntry& entry = pool[index];
    entry.pipe = pipe;
    entry.length = length;
    entry.mergeable = wholePackets;
    if (length != 0) std::memcpy(entry.data.data(), buffer, length);
    p.staged[(p.stagedFirst + p.stagedCount) % STAGE_LIMIT] = index;
    ++p.stagedCount;
  }
  submitStaged(p);
  return !earlierFailed;
}

void closePipe(size_t pipe) {
  MutexLock hold(queueLock);
  Pipe& p = pipeTable[pipe];
  auto idle = [&p] { return p.stagedCount == 0 && p.inFlight == 0 && !p.waitedBusy; };
  p.ending = true;
  p.flushing = true;
  submitStaged(p);
  if (p.waitedBusy) libusb_cancel_transfer(p.waited);
  queueChanged.notifyAll();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CLOSE_DRAIN_MS);
  while (!idle() && queueChanged.waitUntil(queueLock, deadline)) {
  }
  if (!idle()) {
    p.closing = true;
    for (; p.stagedCount > 0; --p.stagedCount) {
      pool[p.staged[p.stagedFirst]].inUse = false;
      p.stagedFirst = (p.stagedFirst + 1) % STAGE_LIMIT;
    }
    for (PoolEntry& entry : pool) {
      if (entry.inUse && entry.pipe == pipe) libusb_cancel_transfer(entry.transfer);
    }
    if (p.waitedBusy) libusb_cancel_transfer(p.waited);
    // A cancelled transfer always completes; the device must not close before it has.
    while (!idle()) queueChanged.wait(queueLock);
  }
  p.closing = true;
  queueChanged.notifyAll();
}

unsigned mostInFlight() {
  MutexLock hold(queueLock);
  return mostInFlightSeen;
}

}  // namespace pipes

// The transfer engine's state, shared by its three parts: the handle table
// (handle_table.cpp), the connections and their threads (link_threads.cpp) and the
// transfers (transfers.cpp). One lock guards it all; each handle has its own condition
// variable, so that a completion wakes only the threads waiting on that handle.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_safety.h"
#include "contracts/usbip_wire.h"
#include "drivers/usbip/server_query.h"
#include "drivers/usbip/transfer_engine.h"

namespace usbip {

using Clock = std::chrono::steady_clock;

// Transfers of one handle on the wire at once, queued writes and the rest: a handle's
// window and the transfers left over from an earlier handle of the same slot.
constexpr size_t TRANSFER_RING_SIZE = 2 * WRITE_TRANSFER_LIMIT;
// Transfers of one connection on the wire at once.
constexpr size_t LINK_TRANSFER_CAPACITY = 4096;
static_assert((LINK_TRANSFER_CAPACITY & (LINK_TRANSFER_CAPACITY - 1)) == 0);
constexpr uint32_t FULL_PACKET_SIZE = 64;
// Consecutive full 64-byte queued writes on one pipe go out as one submit of up to this
// many packets: the bus carries them as the same packets, and the server answers once.
constexpr uint32_t MERGED_PACKET_LIMIT = 64;
// A writer that finds the window full sleeps until half of it is free: each wake then
// queues many packets instead of one.
constexpr unsigned WRITE_WAKE_PACKETS = WRITE_WINDOW / 2;
constexpr unsigned WRITE_WAKE_TRANSFERS = WRITE_TRANSFER_LIMIT / 2;
// Queued writes wait this long at most for more to join them before they are sent.
constexpr auto SEND_LINGER = std::chrono::microseconds(500);
// A batch this large (what one loopback segment carries) goes out at once; smaller ones
// wait for more, for a full window, a short packet, a waited transfer or the linger time.
constexpr size_t SEND_BATCH_BYTES = 64 * 1024;

enum class TransferState : uint8_t { free, pending };

struct Transfer {
  TransferState state = TransferState::free;
  bool in = false;
  bool done = false;
  bool waited = false;     // a caller waits for it and frees it
  bool pipelined = false;  // a queued write: nobody waits, its failure shows later
  bool abandoned = false;  // a bulk read whose caller has stopped waiting for it
  uint8_t endpointAddress = 0;
  uint32_t seqnum = 0;
  uint32_t length = 0;
  uint32_t packets = 0;  // of the handle's window
  uint32_t actual = 0;
  int32_t status = 0;
  size_t ownerSlot = HANDLE_CAPACITY;
  uint32_t ownerGeneration = 0;
  void* inBuffer = nullptr;  // the waiting caller's buffer for IN data
};

// A submit of queued full-packet writes that is still in the outgoing buffer, at its end,
// and may take the pipe's next full packet.
struct OpenMerge {
  Transfer* transfer = nullptr;
  size_t headerAt = 0;
};

struct Link;

struct Slot {
  bool open = false;
  uint32_t generation = 0;
  Link* link = nullptr;
  uint8_t endpointAddress = 0;
  unsigned writesInFlight = 0;   // packets
  unsigned writeTransfers = 0;   // the submits that carry them
  unsigned wakeAtInFlight = 0;   // a writer or a close waits until no more packets
  unsigned wakeAtTransfers = 0;  // and no more submits than these
  bool writeFailed = false;
  CondVar changed;
  std::unique_ptr<std::array<Transfer, TRANSFER_RING_SIZE>> ring;
  size_t ringCursor = 0;
};

// An import this driver ended, remembered for a moment.
struct EndedImport {
  std::string server;
  HeldImport import;
  Clock::time_point at{};
  bool remembered = false;
};
constexpr size_t ENDED_IMPORT_MEMORY = 8;

struct Engine {
  // Guards the handle table, the links and their fields marked GUARDED_BY(engine.lock).
  // Lock order: engine.lock, then the trace's lock (transfers are recorded under it) and
  // the scan note's. The server's memory (server_query.cpp) is never taken with
  // engine.lock held: what it is told is taken under engine.lock and told without it.
  Mutex lock;
  std::array<Slot, HANDLE_CAPACITY> slots GUARDED_BY(lock);
  std::list<std::unique_ptr<Link>> links GUARDED_BY(lock);
  std::array<EndedImport, ENDED_IMPORT_MEMORY> ended GUARDED_BY(lock);
  size_t nextEnded GUARDED_BY(lock) = 0;
};

// Never destroyed: a host may end its process with connections still open, and their
// threads must not meet destroyed state on the way out.
extern Engine& engine;

// Set before the connection is published and never changed: server, device, listedAt,
// devid, fd, sender, receiver. `received` belongs to the receiver thread (the only one
// that finishes transfers); `sending` to whoever set `sendInProgress`, which sends it with
// the lock given up. Every other field is guarded by engine.lock.
struct Link {
  std::string server;  // serverKey() at the import
  DeviceRecord device;
  size_t listedAt = 0;
  uint32_t devid = 0;
  sockets::Socket fd = sockets::NO_SOCKET;
  unsigned refs GUARDED_BY(engine.lock) = 0;
  bool lost GUARDED_BY(engine.lock) = false;
  uint32_t nextSeqnum GUARDED_BY(engine.lock) = 1;
  // Pending transfers by seqnum: each lives at seqnum % capacity, and a seqnum whose place
  // is taken is skipped.
  std::array<Transfer*, LINK_TRANSFER_CAPACITY> pending GUARDED_BY(engine.lock){};
  size_t pendingCount GUARDED_BY(engine.lock) = 0;
  // unlink seqnum -> the transfer it cancels
  std::map<uint32_t, uint32_t> unlinks GUARDED_BY(engine.lock);
  // Bulk IN data, in the order the board sent it, that is owed to the endpoint's next
  // reads: an abandoned read that the board answered before its unlink, and what a read
  // took while older data was waiting here.
  std::map<uint8_t, std::deque<std::vector<uint8_t>>> carried GUARDED_BY(engine.lock);
  std::vector<uint8_t> received;  // the IN data of the reply being read
  // Messages are encoded here; the sender thread takes them all in one send.
  std::vector<uint8_t> outgoing GUARDED_BY(engine.lock);
  std::vector<uint8_t> sending;
  OpenMerge merge GUARDED_BY(engine.lock);
  bool flushNow GUARDED_BY(engine.lock) = false;
  bool sendInProgress GUARDED_BY(engine.lock) = false;
  Clock::time_point sendBy GUARDED_BY(engine.lock){};
  CondVar senderWake;
  // the sender thread waits for a batch's time to come
  bool senderTimed GUARDED_BY(engine.lock) = false;
  bool sendFailed GUARDED_BY(engine.lock) = false;
  bool closing GUARDED_BY(engine.lock) = false;
  // How the import went, for the server's rest when it ends: a bulk transfer carried
  // data, or a transfer failed (other than by an unlink of this side's).
  bool carriedData GUARDED_BY(engine.lock) = false;
  bool transferFailed GUARDED_BY(engine.lock) = false;
  // A device that the server gives unconfigured (the kernel's usbip-host does, as a host
  // that enumerates it would configure it) is configured once, before its pipes are used.
  bool configured GUARDED_BY(engine.lock) = false;
  // Whether the trace has had this import's descriptors (the first handle reads them).
  bool enumerationTraced GUARDED_BY(engine.lock) = false;
  std::thread sender;
  std::thread receiver;
};

// --- handle table ---
// The slot of an open handle, or nullptr. Inline, as the next one: every packet written
// asks them.
inline Slot* findSlot(HandleValue handle, size_t* index) REQUIRES(engine.lock) {
  size_t slot = drivervocabulary::handleSlot(handle);
  if (slot >= HANDLE_CAPACITY) return nullptr;
  Slot& s = engine.slots[slot];
  if (!s.open || drivervocabulary::encodeHandle(slot, s.generation) != handle) return nullptr;
  *index = slot;
  return &s;
}
inline bool slotStillOpen(size_t slot, uint32_t generation) REQUIRES(engine.lock) {
  const Slot& s = engine.slots[slot];
  return s.open && s.generation == generation;
}
// Takes a free slot for the link; NO_HANDLE when none is free.
HandleValue takeSlot(Link* link, uint8_t endpointAddress) REQUIRES(engine.lock);
// A free transfer of the slot's ring, or nullptr.
Transfer* takeTransfer(size_t slot) REQUIRES(engine.lock);
// Wakes the threads that wait on every handle of the link.
void wakeHandlesOf(const Link* link) REQUIRES(engine.lock);

// --- connections ---
// A live connection to the device, with one more reference; imported when there is none.
Link* acquireLink(const DeviceRecord& device, size_t listedAt) EXCLUDES(engine.lock);
// Drops a reference; the last one ends the connection.
void releaseLink(Link* link) EXCLUDES(engine.lock);
// A free seqnum whose place holds the transfer, or 0 when the connection is full.
uint32_t registerTransfer(Link* link, Transfer* transfer) REQUIRES(engine.lock);
// Appends a message's room to the outgoing buffer; the caller encodes into it.
uint8_t* appendOutgoing(Link* link, size_t size) REQUIRES(engine.lock);
// Marks what is queued as due now rather than waiting for more to join it.
void flushOutgoing(Link* link) REQUIRES(engine.lock);
// Sends what is due from the calling thread, unless a send is under way already (that
// one then sends it too). engine.lock is given up while sending.
void sendDue(Link* link) REQUIRES(engine.lock);
// Records a transfer's answer, frees it when nobody waits for it, and wakes its waiter.
// Runs on the connection's receiver thread only, which owns `received`.
void finishTransfer(Link* link, Transfer* transfer, int32_t status, uint32_t actual)
    REQUIRES(engine.lock);

}  // namespace usbip

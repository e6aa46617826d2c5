#include "drivers/usbip/transfer_engine.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "drivers/usbip/server_query.h"
#include "sockets/socket_io.h"

namespace usbip {

namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
  uint32_t seqnum = 0;
  bool in = false;
  uint32_t length = 0;
  std::vector<uint8_t> data;  // IN: filled by the receiver; OUT: what goes on the wire
  bool done = false;
  int32_t status = 0;
  uint32_t actual = 0;
  size_t ownerSlot = HANDLE_CAPACITY;
  uint32_t ownerGeneration = 0;
  bool pipelined = false;
  uint8_t endpointAddress = 0;
  bool abandoned = false;  // a bulk read whose caller has stopped waiting for it
};

struct Link {
  DeviceRecord device;
  size_t listedAt = 0;
  std::string busid;
  uint32_t devid = 0;
  Socket fd = NO_SOCKET;
  unsigned refs = 0;
  bool lost = false;
  uint32_t nextSeqnum = 1;
  std::map<uint32_t, std::shared_ptr<Transfer>> pending;
  std::map<uint32_t, uint32_t> unlinks;  // unlink seqnum -> the transfer it cancels
  // Bulk IN data, in the order the board sent it, that is owed to the endpoint's next
  // reads: an abandoned read that the board answered before its unlink, and what a read
  // took while older data was waiting here.
  std::map<uint8_t, std::deque<std::vector<uint8_t>>> carried;
  // Messages wait here for the sender thread, which writes all that have gathered in one
  // send: a run of queued writes costs a few system calls, not one each.
  std::mutex sendLock;
  std::condition_variable queued;
  std::vector<uint8_t> outgoing;
  bool sendFailed = false;
  bool closing = false;
  std::thread sender;
  std::thread receiver;
};

struct Slot {
  bool open = false;
  uint32_t generation = 0;
  Link* link = nullptr;
  uint8_t endpointAddress = 0;
  unsigned writesInFlight = 0;
  bool writeFailed = false;
};

// One lock over handles, links and transfers: calls are short, and it keeps the state
// of a handle and of its transfers in step.
struct Engine {
  std::mutex lock;
  std::condition_variable changed;
  std::array<Slot, HANDLE_CAPACITY> slots;
  std::list<std::unique_ptr<Link>> links;
};

// Never destroyed: a host may end its process with connections still open, and their
// receiver threads must not meet destroyed state on the way out.
Engine& engine = *new Engine;
std::mutex& engineLock = engine.lock;
std::condition_variable& engineChanged = engine.changed;
std::array<Slot, HANDLE_CAPACITY>& slots = engine.slots;
std::list<std::unique_ptr<Link>>& links = engine.links;

constexpr unsigned SLOT_BITS = 12;
static_assert(HANDLE_CAPACITY < (1u << SLOT_BITS));

HandleValue encodeHandle(size_t slot, uint32_t generation) {
  return static_cast<HandleValue>(generation) << SLOT_BITS | (slot + 1);
}

// The slot of an open handle, or nothing; engineLock held.
Slot* findSlot(HandleValue handle, size_t* index = nullptr) {
  size_t slot = (handle & ((1u << SLOT_BITS) - 1)) - 1;
  if (handle == 0 || slot >= HANDLE_CAPACITY) return nullptr;
  Slot& s = slots[slot];
  if (!s.open || encodeHandle(slot, s.generation) != handle) return nullptr;
  if (index != nullptr) *index = slot;
  return &s;
}

void markLost(Link* link) {
  link->lost = true;
  for (auto& [seqnum, transfer] : link->pending) {
    transfer->done = true;
    transfer->status = STATUS_SHUTDOWN;
    if (!transfer->in && transfer->ownerSlot < HANDLE_CAPACITY) {
      Slot& owner = slots[transfer->ownerSlot];
      if (owner.generation == transfer->ownerGeneration && owner.writesInFlight > 0) {
        --owner.writesInFlight;
      }
    }
  }
  link->pending.clear();
  link->unlinks.clear();
  engineChanged.notify_all();
}

void finishTransfer(Link* link, const std::shared_ptr<Transfer>& transfer, int32_t status,
                    uint32_t actual) {
  transfer->done = true;
  transfer->status = status;
  transfer->actual = actual;
  link->pending.erase(transfer->seqnum);
  if (transfer->abandoned && status == 0) {
    link->carried[transfer->endpointAddress].emplace_back(transfer->data.begin(),
                                                          transfer->data.begin() + actual);
  }
  if (!transfer->in && transfer->ownerSlot < HANDLE_CAPACITY) {
    Slot& owner = slots[transfer->ownerSlot];
    if (owner.generation == transfer->ownerGeneration) {
      if (owner.writesInFlight > 0) --owner.writesInFlight;
      // A queued write has no caller left to tell; the handle's next write does.
      if (status != 0 && transfer->pipelined) owner.writeFailed = true;
    }
  }
  engineChanged.notify_all();
}

void receive(Link* link) {
  sockets::StreamReader stream(link->fd);
  for (;;) {
    uint8_t raw[COMMAND_HEADER_SIZE];
    if (!stream.read(raw, sizeof raw)) break;
    CommandHeader header = getCommandHeader(raw);
    if (header.command == RET_UNLINK) {
      std::lock_guard hold(engineLock);
      auto unlink = link->unlinks.find(header.seqnum);
      if (unlink == link->unlinks.end()) continue;
      auto target = link->pending.find(unlink->second);
      link->unlinks.erase(unlink);
      // A status of 0 means the transfer had already been answered.
      if (static_cast<int32_t>(header.word[UNLINK_STATUS]) != 0 && target != link->pending.end()) {
        std::shared_ptr<Transfer> transfer = target->second;
        finishTransfer(link, transfer, STATUS_CONNRESET, 0);
      }
      continue;
    }
    if (header.command != RET_SUBMIT) break;
    std::shared_ptr<Transfer> transfer;
    {
      std::lock_guard hold(engineLock);
      auto found = link->pending.find(header.seqnum);
      if (found != link->pending.end()) transfer = found->second;
    }
    // A reply to nothing this side sent leaves the stream's framing unknown.
    if (!transfer) break;
    uint32_t actual = header.word[RET_ACTUAL_LENGTH];
    if (transfer->in) {
      if (actual > transfer->length) break;
      if (!stream.read(transfer->data.data(), actual)) break;
    } else if (actual > transfer->length) {
      actual = transfer->length;
    }
    std::lock_guard hold(engineLock);
    finishTransfer(link, transfer, static_cast<int32_t>(header.word[RET_STATUS]), actual);
  }
  std::lock_guard hold(engineLock);
  markLost(link);
}

// Drops a reference; the last one ends the connection. engineLock not held.
void releaseLink(Link* link) {
  std::unique_ptr<Link> ending;
  {
    std::lock_guard hold(engineLock);
    if (--link->refs > 0) return;
    for (auto it = links.begin(); it != links.end(); ++it) {
      if (it->get() == link) {
        ending = std::move(*it);
        links.erase(it);
        break;
      }
    }
  }
  if (!ending) return;
  {
    std::lock_guard hold(ending->sendLock);
    ending->closing = true;
    ending->queued.notify_one();
  }
  // What is still queued goes out before the connection ends.
  if (ending->sender.joinable()) ending->sender.join();
  sockets::shutdownSocket(ending->fd);
  if (ending->receiver.joinable()) ending->receiver.join();
  sockets::closeSocket(ending->fd);
}

// Queues one message for the sender thread; false once a send has failed, which loses the
// connection. engineLock not held.
bool sendMessage(Link* link, const std::vector<uint8_t>& message) {
  std::lock_guard hold(link->sendLock);
  if (link->sendFailed) return false;
  link->outgoing.insert(link->outgoing.end(), message.begin(), message.end());
  link->queued.notify_one();
  return true;
}

// The sender thread: writes whatever has been queued, in order, until the link ends.
void sendQueued(Link* link) {
  std::vector<uint8_t> batch;
  std::unique_lock hold(link->sendLock);
  for (;;) {
    link->queued.wait(hold, [&] { return !link->outgoing.empty() || link->closing; });
    if (link->outgoing.empty()) return;
    batch.swap(link->outgoing);
    hold.unlock();
    bool sent = sockets::sendAll(link->fd, batch.data(), batch.size());
    batch.clear();
    hold.lock();
    if (!sent && !link->sendFailed) {
      link->sendFailed = true;
      link->outgoing.clear();
      // The receiver sees the end of the stream and fails every pending transfer.
      sockets::shutdownSocket(link->fd);
    }
  }
}

// Registers a transfer and builds its CMD_SUBMIT; engineLock held.
std::vector<uint8_t> prepareSubmit(Link* link, const std::shared_ptr<Transfer>& transfer,
                                   uint8_t endpointAddress, const std::array<uint8_t, 8>& setup) {
  transfer->seqnum = link->nextSeqnum++;
  transfer->endpointAddress = endpointAddress;
  link->pending[transfer->seqnum] = transfer;
  CommandHeader header;
  header.command = CMD_SUBMIT;
  header.seqnum = transfer->seqnum;
  header.devid = link->devid;
  header.direction = transfer->in ? DIR_IN : DIR_OUT;
  header.ep = endpointAddress & 0x0f;
  header.word[SUBMIT_BUFFER_LENGTH] = transfer->length;
  // 0 rather than all ones for a transfer that is not isochronous: the kernel and the
  // common dissectors read it so.
  header.word[SUBMIT_PACKET_COUNT] = 0;
  header.setup = setup;
  std::vector<uint8_t> message(COMMAND_HEADER_SIZE + (transfer->in ? 0 : transfer->data.size()));
  putCommandHeader(message.data(), header);
  if (!transfer->in)
    std::copy(transfer->data.begin(), transfer->data.end(), message.begin() + COMMAND_HEADER_SIZE);
  return message;
}

// Asks the server to cancel a transfer; engineLock held, released while sending.
void requestUnlink(std::unique_lock<std::mutex>& hold, Link* link, uint32_t target) {
  CommandHeader header;
  header.command = CMD_UNLINK;
  header.seqnum = link->nextSeqnum++;
  header.devid = link->devid;
  header.word[UNLINK_SEQNUM] = target;
  link->unlinks[header.seqnum] = target;
  std::vector<uint8_t> message(COMMAND_HEADER_SIZE);
  putCommandHeader(message.data(), header);
  hold.unlock();
  sendMessage(link, message);
  hold.lock();
}

// A bulk read's data that arrives after its caller gave up goes to the endpoint's next read.
void markAbandoned(Transfer& transfer) {
  if (transfer.in && (transfer.endpointAddress & 0x80) != 0) transfer.abandoned = true;
}

// True when data is carried for the endpoint's next read; engineLock held.
bool hasCarried(Link* link, uint8_t endpointAddress) {
  auto found = link->carried.find(endpointAddress);
  return found != link->carried.end() && !found->second.empty();
}

// Takes up to `length` bytes of the oldest carried data of an endpoint into `buffer`;
// gives their count, or nothing when no data is carried. engineLock held.
std::optional<uint32_t> takeCarried(Link* link, uint8_t endpointAddress, void* buffer,
                                    uint32_t length) {
  auto found = link->carried.find(endpointAddress);
  if (found == link->carried.end() || found->second.empty()) return std::nullopt;
  std::vector<uint8_t>& oldest = found->second.front();
  uint32_t count = std::min(length, static_cast<uint32_t>(oldest.size()));
  std::memcpy(buffer, oldest.data(), count);
  oldest.erase(oldest.begin(), oldest.begin() + count);
  if (oldest.empty()) found->second.pop_front();
  return count;
}

// Waits for a submitted transfer. A time-out unlinks it; a close of the handle or a lost
// connection fails it. A bulk read also ends when older data comes to be carried for its
// endpoint: it is unlinked, and that data is the reader's. True when the transfer
// completed without error. engineLock held.
bool awaitTransfer(std::unique_lock<std::mutex>& hold, Link* link,
                   const std::shared_ptr<Transfer>& transfer, size_t slot, uint32_t generation,
                   uint32_t timeoutMs, bool bulkRead = false) {
  auto stillOpen = [&] { return slots[slot].open && slots[slot].generation == generation; };
  auto answered = [&] { return transfer->done || link->lost || !stillOpen(); };
  auto olderData = [&] { return bulkRead && hasCarried(link, transfer->endpointAddress); };
  auto settled = [&] { return answered() || olderData(); };
  bool inTime = true;
  if (timeoutMs == WAIT_WITHOUT_LIMIT) {
    engineChanged.wait(hold, settled);
  } else {
    inTime = engineChanged.wait_for(hold, std::chrono::milliseconds(timeoutMs), settled);
  }
  if (!inTime || !answered()) {
    requestUnlink(hold, link, transfer->seqnum);
    // Either the unlink's answer or the transfer's own, whichever the server sent.
    engineChanged.wait_for(hold, std::chrono::milliseconds(UNLINK_ANSWER_MS), answered);
  }
  if (!transfer->done) markAbandoned(*transfer);
  return transfer->done && transfer->status == 0;
}

}  // namespace

std::vector<HeldImport> heldImports() {
  std::vector<HeldImport> held;
  {
    std::lock_guard hold(engineLock);
    for (auto& link : links) {
      if (!link->lost) held.push_back({link->device, link->listedAt});
    }
  }
  std::sort(held.begin(), held.end(),
            [](const HeldImport& a, const HeldImport& b) { return a.listedAt < b.listedAt; });
  return held;
}

HandleValue openHandle(const DeviceRecord& device, size_t listedAt, uint8_t endpointAddress) {
  const std::string& busid = device.busid;
  Link* link = nullptr;
  {
    std::lock_guard hold(engineLock);
    for (auto& candidate : links) {
      if (candidate->busid == busid && !candidate->lost) {
        link = candidate.get();
        ++link->refs;
        break;
      }
    }
  }
  if (link == nullptr) {
    DeviceRecord imported;
    Socket fd = importDevice(busid, imported);
    if (fd == NO_SOCKET) return NO_HANDLE;
    auto fresh = std::make_unique<Link>();
    fresh->device = imported;
    fresh->listedAt = listedAt;
    fresh->busid = busid;
    fresh->devid = imported.busnum << 16 | imported.devnum;
    fresh->fd = fd;
    fresh->refs = 1;
    link = fresh.get();
    std::lock_guard hold(engineLock);
    links.push_back(std::move(fresh));
    link->receiver = std::thread(receive, link);
    link->sender = std::thread(sendQueued, link);
  }
  std::lock_guard hold(engineLock);
  for (size_t k = 0; k < HANDLE_CAPACITY; ++k) {
    Slot& s = slots[k];
    if (s.open) continue;
    s.open = true;
    ++s.generation;
    s.link = link;
    s.endpointAddress = endpointAddress;
    s.writesInFlight = 0;
    s.writeFailed = false;
    return encodeHandle(k, s.generation);
  }
  // No slot is free: the reference taken above goes back.
  engineLock.unlock();
  releaseLink(link);
  engineLock.lock();
  return NO_HANDLE;
}

std::optional<uint32_t> readBulk(HandleValue handle, void* buffer, uint32_t length,
                                 uint32_t timeoutMs) {
  if (length > TRANSFER_LIMIT || (buffer == nullptr && length > 0)) return std::nullopt;
  std::unique_lock hold(engineLock);
  size_t slot = 0;
  Slot* s = findSlot(handle, &slot);
  if (s == nullptr || (s->endpointAddress & 0x80) == 0 || s->link->lost) return std::nullopt;
  Link* link = s->link;
  uint32_t generation = s->generation;
  uint8_t endpointAddress = s->endpointAddress;
  if (std::optional<uint32_t> carried = takeCarried(link, endpointAddress, buffer, length)) {
    return carried;
  }
  ++link->refs;  // the call keeps the connection alive even if its handle is closed
  auto transfer = std::make_shared<Transfer>();
  transfer->in = true;
  transfer->length = length;
  transfer->data.resize(length);
  transfer->ownerSlot = slot;
  transfer->ownerGeneration = generation;
  std::vector<uint8_t> message = prepareSubmit(link, transfer, s->endpointAddress, {});
  hold.unlock();
  sendMessage(link, message);
  hold.lock();
  bool ok = awaitTransfer(hold, link, transfer, slot, generation, timeoutMs, true);
  bool open = slots[slot].open && slots[slot].generation == generation && !link->lost;
  std::optional<uint32_t> result;
  if (open && hasCarried(link, endpointAddress)) {
    // Older data that arrived for an abandoned read comes first; this read's own follows.
    if (ok) {
      link->carried[endpointAddress].emplace_back(transfer->data.begin(),
                                                  transfer->data.begin() + transfer->actual);
    }
    result = takeCarried(link, endpointAddress, buffer, length);
  } else if (ok) {
    std::memcpy(buffer, transfer->data.data(), transfer->actual);
    result = transfer->actual;
  }
  hold.unlock();
  releaseLink(link);
  return result;
}

bool writeBulk(HandleValue handle, const void* buffer, uint32_t length, uint32_t timeoutMs) {
  if (length > TRANSFER_LIMIT || (buffer == nullptr && length > 0)) return false;
  std::unique_lock hold(engineLock);
  size_t slot = 0;
  Slot* s = findSlot(handle, &slot);
  if (s == nullptr || (s->endpointAddress & 0x80) != 0 || s->endpointAddress == 0 ||
      s->link->lost) {
    return false;
  }
  Link* link = s->link;
  uint32_t generation = s->generation;
  ++link->refs;
  auto stillOpen = [&] { return slots[slot].open && slots[slot].generation == generation; };
  auto roomOrEnd = [&] {
    return !stillOpen() || link->lost || slots[slot].writesInFlight < WRITE_WINDOW;
  };
  bool pipelined = timeoutMs == WAIT_WITHOUT_LIMIT;
  bool room = true;
  if (pipelined) {
    engineChanged.wait(hold, roomOrEnd);
  } else {
    room = engineChanged.wait_for(hold, std::chrono::milliseconds(timeoutMs), roomOrEnd);
  }
  bool ok = false;
  if (room && stillOpen() && !link->lost) {
    // A failure of an earlier queued write shows on the next write of the handle.
    bool earlierFailed = slots[slot].writeFailed;
    slots[slot].writeFailed = false;
    auto transfer = std::make_shared<Transfer>();
    transfer->length = length;
    transfer->data.assign(static_cast<const uint8_t*>(buffer),
                          static_cast<const uint8_t*>(buffer) + length);
    transfer->ownerSlot = slot;
    transfer->ownerGeneration = generation;
    transfer->pipelined = pipelined;
    ++slots[slot].writesInFlight;
    std::vector<uint8_t> message = prepareSubmit(link, transfer, slots[slot].endpointAddress, {});
    hold.unlock();
    bool sent = sendMessage(link, message);
    hold.lock();
    if (pipelined) {
      ok = sent && !earlierFailed;
    } else {
      ok = awaitTransfer(hold, link, transfer, slot, generation, timeoutMs) && !earlierFailed;
    }
  }
  hold.unlock();
  releaseLink(link);
  return ok;
}

std::optional<uint32_t> controlTransfer(HandleValue handle, const SetupPacket& setup,
                                        void* buffer) {
  bool in = (setup.requestType & REQUEST_TYPE_DEVICE_TO_HOST) != 0;
  if (in && buffer == nullptr && setup.length > 0) return std::nullopt;
  std::unique_lock hold(engineLock);
  size_t slot = 0;
  Slot* s = findSlot(handle, &slot);
  if (s == nullptr || s->link->lost) return std::nullopt;
  Link* link = s->link;
  uint32_t generation = s->generation;
  ++link->refs;
  auto transfer = std::make_shared<Transfer>();
  transfer->in = true;  // no control request of this driver carries OUT data
  transfer->length = in ? setup.length : 0;
  transfer->data.resize(transfer->length);
  transfer->ownerSlot = slot;
  transfer->ownerGeneration = generation;
  std::vector<uint8_t> message = prepareSubmit(link, transfer, 0, encodeSetup(setup));
  if (!in) putBe32(message.data() + 12, DIR_OUT);
  hold.unlock();
  sendMessage(link, message);
  hold.lock();
  std::optional<uint32_t> result;
  if (awaitTransfer(hold, link, transfer, slot, generation, CONTROL_TIMEOUT_MS)) {
    if (in) std::memcpy(buffer, transfer->data.data(), transfer->actual);
    result = transfer->actual;
  }
  hold.unlock();
  releaseLink(link);
  return result;
}

bool closeHandle(HandleValue handle) {
  std::unique_lock hold(engineLock);
  size_t slot = 0;
  Slot* s = findSlot(handle, &slot);
  if (s == nullptr) return false;
  uint32_t generation = s->generation;
  Link* link = s->link;
  auto sameHandle = [&] { return slots[slot].open && slots[slot].generation == generation; };
  engineChanged.wait_for(hold, std::chrono::milliseconds(CLOSE_DRAIN_MS), [&] {
    return !sameHandle() || link->lost || slots[slot].writesInFlight == 0;
  });
  // Another thread may have closed it while this one waited.
  if (!sameHandle()) return false;
  slots[slot].open = false;
  slots[slot].link = nullptr;
  ++slots[slot].generation;
  // Reads still waiting on the handle fail now; the server is asked to drop them, so that
  // no board data lands in a transfer nobody reads.
  std::vector<uint32_t> abandoned;
  for (auto& [seqnum, transfer] : link->pending) {
    if (transfer->in && transfer->ownerSlot == slot && transfer->ownerGeneration == generation) {
      markAbandoned(*transfer);
      abandoned.push_back(seqnum);
    }
  }
  engineChanged.notify_all();
  if (!link->lost) {
    for (uint32_t seqnum : abandoned) requestUnlink(hold, link, seqnum);
  }
  hold.unlock();
  releaseLink(link);
  return true;
}

}  // namespace usbip

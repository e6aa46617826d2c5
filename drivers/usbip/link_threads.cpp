// The imported connections: each has a receiver thread that matches the server's answers
// to their transfers, and a sender thread that writes what has gathered in one send.
#include <algorithm>
#include <cstring>

#include "drivers/usbip/engine_state.h"
#include "drivers/usbip/transfer_trace.h"
#include "sockets/socket_io.h"

namespace usbip {

namespace {

constexpr size_t PENDING_MASK = LINK_TRANSFER_CAPACITY - 1;
// A batch and the last message that took it past its size.
constexpr size_t OUTGOING_RESERVE = SEND_BATCH_BYTES + 8 * 1024;

Transfer* pendingTransfer(Link* link, uint32_t seqnum) REQUIRES(engine.lock) {
  Transfer* t = link->pending[seqnum & PENDING_MASK];
  return t != nullptr && t->seqnum == seqnum ? t : nullptr;
}

// Fails every pending transfer: the connection is gone.
void markLost(Link* link) REQUIRES(engine.lock) {
  link->lost = true;
  if (!link->closing) link->transferFailed = true;  // the server ended it
  for (Transfer*& t : link->pending) {
    if (t != nullptr) finishTransfer(link, t, STATUS_SHUTDOWN, 0);
  }
  link->unlinks.clear();
  wakeHandlesOf(link);
}

// Takes a RET_UNLINK; a status of 0 means the transfer had already been answered.
void takeUnlinkAnswer(Link* link, const CommandHeader& header) REQUIRES(engine.lock) {
  auto unlink = link->unlinks.find(header.seqnum);
  if (unlink == link->unlinks.end()) return;
  Transfer* target = pendingTransfer(link, unlink->second);
  link->unlinks.erase(unlink);
  if (static_cast<int32_t>(header.word[UNLINK_STATUS]) != 0 && target != nullptr) {
    finishTransfer(link, target, STATUS_CONNRESET, 0);
  }
}

// Takes a RET_SUBMIT and its IN data; false when the stream can no longer be trusted.
// engine.lock is given up while IN data is read.
bool takeSubmitAnswer(Link* link, sockets::StreamReader& stream, const CommandHeader& header)
    REQUIRES(engine.lock) {
  // A reply to nothing this side sent leaves the stream's framing unknown. Only this
  // thread finishes a pending transfer, so it stays pending until then.
  Transfer* transfer = pendingTransfer(link, header.seqnum);
  if (transfer == nullptr) return false;
  uint32_t actual = header.word[RET_ACTUAL_LENGTH];
  if (transfer->in) {
    if (actual > transfer->length) return false;
    engine.lock.unlock();
    link->received.resize(actual);
    bool read = stream.read(link->received.data(), actual);
    engine.lock.lock();
    if (!read) return false;
  } else {
    actual = std::min(actual, transfer->length);
  }
  finishTransfer(link, transfer, static_cast<int32_t>(header.word[RET_STATUS]), actual);
  return true;
}

// Takes the answer of that header and every further one already received, under one hold
// of the lock: the answers to a batch of writes come in a batch, and each one taken alone
// would meet the writer at the lock. False when the stream can no longer be trusted.
bool takeAnswers(Link* link, sockets::StreamReader& stream, CommandHeader header) {
  MutexLock hold(engine.lock);
  for (;;) {
    if (header.command == RET_UNLINK) {
      takeUnlinkAnswer(link, header);
    } else if (header.command != RET_SUBMIT || !takeSubmitAnswer(link, stream, header)) {
      return false;
    }
    if (stream.buffered() < COMMAND_HEADER_SIZE) return true;
    uint8_t raw[COMMAND_HEADER_SIZE];
    if (!stream.read(raw, sizeof raw)) return false;  // from the buffer: no wait
    header = getCommandHeader(raw);
  }
}

void receive(Link* link) {
  sockets::StreamReader stream(link->fd);
  for (;;) {
    uint8_t raw[COMMAND_HEADER_SIZE];
    if (!stream.read(raw, sizeof raw) || !takeAnswers(link, stream, getCommandHeader(raw))) break;
  }
  MutexLock hold(engine.lock);
  markLost(link);
}

// Sends the whole outgoing buffer; engine.lock is given up meanwhile.
void sendBatch(Link* link) REQUIRES(engine.lock) {
  link->sending.swap(link->outgoing);
  link->outgoing.clear();
  link->merge = {};
  link->flushNow = false;
  link->sendInProgress = true;
  engine.lock.unlock();
  traceSentBatch(link->device, link->devid, link->sending);
  bool sent = sockets::sendAll(link->fd, link->sending.data(), link->sending.size());
  engine.lock.lock();
  link->sending.clear();
  link->sendInProgress = false;
  if (!sent && !link->sendFailed) {
    link->sendFailed = true;
    // The receiver sees the end of the stream and fails every pending transfer.
    sockets::shutdownSocket(link->fd);
  }
  if (link->sendFailed) link->outgoing.clear();
  if (!link->outgoing.empty()) link->senderWake.notifyOne();
}

// The sender thread: sends what callers left queued once its time has come, and the rest
// when the connection ends.
void sendQueued(Link* link) {
  MutexLock hold(engine.lock);
  for (;;) {
    while ((link->outgoing.empty() || link->sendInProgress) && !link->closing) {
      link->senderWake.wait(engine.lock);
    }
    if (!link->closing && !link->flushNow) {
      // Queued writes wait a little for more to join them; a caller may send them first.
      link->senderTimed = true;
      while (!link->flushNow && !link->closing && !link->outgoing.empty() &&
             link->senderWake.waitUntil(engine.lock, link->sendBy)) {
      }
      link->senderTimed = false;
      bool newerBatch = Clock::now() < link->sendBy && !link->flushNow && !link->closing;
      if (link->outgoing.empty() || newerBatch) continue;
    }
    if (link->sendInProgress) continue;
    if (link->outgoing.empty()) return;  // closing, and all is sent
    sendBatch(link);
  }
}

Link* findLiveLink(const std::string& busid) REQUIRES(engine.lock) {
  for (auto& candidate : engine.links) {
    if (candidate->device.busid == busid && !candidate->lost) return candidate.get();
  }
  return nullptr;
}

}  // namespace

void finishTransfer(Link* link, Transfer* transfer, int32_t status, uint32_t actual) {
  traceAnswered(link->device, link->devid, transfer->seqnum, transfer->endpointAddress,
                transfer->in, status, actual, link->received.data());
  transfer->done = true;
  transfer->status = status;
  transfer->actual = actual;
  if (status == 0 && (transfer->endpointAddress & 0x0f) != 0) link->carriedData = true;
  if (status != 0 && status != STATUS_CONNRESET) link->transferFailed = true;
  link->pending[transfer->seqnum & PENDING_MASK] = nullptr;
  --link->pendingCount;
  if (link->merge.transfer == transfer) link->merge = {};
  Slot& owner = engine.slots[transfer->ownerSlot];
  bool current = owner.generation == transfer->ownerGeneration;
  if (!transfer->in && current) {
    owner.writesInFlight -= std::min(owner.writesInFlight, transfer->packets);
    owner.writeTransfers -= std::min(owner.writeTransfers, 1u);
    // A queued write has no caller left to tell; the handle's next write does.
    if (status != 0 && transfer->pipelined) owner.writeFailed = true;
    if (owner.writesInFlight <= owner.wakeAtInFlight &&
        owner.writeTransfers <= owner.wakeAtTransfers) {
      owner.changed.notifyAll();
    }
  }
  if (transfer->abandoned && status == 0) {
    link->carried[transfer->endpointAddress].emplace_back(link->received.begin(),
                                                          link->received.begin() + actual);
    // A read waiting on that endpoint takes this older data first.
    wakeHandlesOf(link);
  }
  if (transfer->waited) {
    if (transfer->in && status == 0 && actual > 0) {
      std::memcpy(transfer->inBuffer, link->received.data(), actual);
    }
    owner.changed.notifyAll();
  } else {
    transfer->state = TransferState::free;
  }
}

uint32_t registerTransfer(Link* link, Transfer* transfer) {
  if (link->pendingCount == LINK_TRANSFER_CAPACITY) return 0;
  uint32_t seqnum = 0;
  do {
    seqnum = link->nextSeqnum++;
  } while (seqnum == 0 || link->pending[seqnum & PENDING_MASK] != nullptr);
  transfer->seqnum = seqnum;
  link->pending[seqnum & PENDING_MASK] = transfer;
  ++link->pendingCount;
  return seqnum;
}

uint8_t* appendOutgoing(Link* link, size_t size) {
  if (link->outgoing.empty()) {
    link->sendBy = Clock::now() + SEND_LINGER;
    if (!link->senderTimed) link->senderWake.notifyOne();
  }
  link->merge = {};
  size_t at = link->outgoing.size();
  link->outgoing.resize(at + size);
  if (link->outgoing.size() >= SEND_BATCH_BYTES) flushOutgoing(link);
  return link->outgoing.data() + at;
}

void flushOutgoing(Link* link) {
  link->flushNow = true;
}

void sendDue(Link* link) {
  while (link->flushNow && !link->sendInProgress && !link->outgoing.empty()) {
    sendBatch(link);
  }
}

Link* acquireLink(const DeviceRecord& device, size_t listedAt) {
  {
    MutexLock hold(engine.lock);
    if (Link* link = findLiveLink(device.busid)) {
      ++link->refs;
      return link;
    }
  }
  DeviceRecord imported;
  sockets::Socket fd = importDevice(device.busid, imported);
  if (fd == sockets::NO_SOCKET) return nullptr;
  auto fresh = std::make_unique<Link>();
  fresh->server = serverKey();
  fresh->device = imported;
  fresh->listedAt = listedAt;
  fresh->devid = imported.busnum << 16 | imported.devnum;
  fresh->fd = fd;
  fresh->sending.reserve(OUTGOING_RESERVE);
  Link* link = fresh.get();
  MutexLock hold(engine.lock);
  fresh->refs = 1;
  fresh->configured = imported.configurationValue != 0;
  fresh->outgoing.reserve(OUTGOING_RESERVE);
  engine.links.push_back(std::move(fresh));
  link->receiver = std::thread(receive, link);
  link->sender = std::thread(sendQueued, link);
  return link;
}

void releaseLink(Link* link) {
  std::unique_ptr<Link> ending;
  bool carriedData = false;
  bool transferFailed = false;
  {
    MutexLock hold(engine.lock);
    if (--link->refs > 0) return;
    auto it = std::find_if(engine.links.begin(), engine.links.end(),
                           [&](const std::unique_ptr<Link>& l) { return l.get() == link; });
    if (it == engine.links.end()) return;
    ending = std::move(*it);
    engine.links.erase(it);
    if (!ending->lost) {
      engine.ended[engine.nextEnded] = {
          ending->server, {ending->device, ending->listedAt}, Clock::now(), true};
      engine.nextEnded = (engine.nextEnded + 1) % ENDED_IMPORT_MEMORY;
    }
    ending->closing = true;
    ending->senderWake.notifyOne();
    carriedData = ending->carriedData;
    transferFailed = ending->transferFailed;
  }
  // Taken under engine.lock, told without it: the server's memory has a lock of its own.
  noteImportEnded(ending->server, carriedData, transferFailed);
  // What is still queued goes out before the connection ends.
  if (ending->sender.joinable()) ending->sender.join();
  sockets::shutdownSocket(ending->fd);
  if (ending->receiver.joinable()) ending->receiver.join();
  sockets::closeSocket(ending->fd);
}

std::vector<HeldImport> heldImports() {
  std::vector<HeldImport> held;
  {
    MutexLock hold(engine.lock);
    for (auto& link : engine.links) {
      if (!link->lost) held.push_back({link->device, link->listedAt});
    }
  }
  std::sort(held.begin(), held.end(),
            [](const HeldImport& a, const HeldImport& b) { return a.listedAt < b.listedAt; });
  return held;
}

std::vector<HeldImport> endedImports(std::chrono::milliseconds age) {
  std::vector<HeldImport> recent;
  std::string server = serverKey();
  MutexLock hold(engine.lock);
  for (const EndedImport& e : engine.ended) {
    if (e.remembered && e.server == server && Clock::now() - e.at < age) {
      recent.push_back(e.import);
    }
  }
  return recent;
}

void forgetEndedImport(const std::string& busid) {
  MutexLock hold(engine.lock);
  for (EndedImport& e : engine.ended) {
    if (e.import.device.busid == busid) e.remembered = false;
  }
}

}  // namespace usbip

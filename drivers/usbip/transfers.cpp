// The transfers: each call takes a transfer from its handle's ring, encodes its submit
// straight into the connection's outgoing buffer (transfer_messages.h) and, unless it is a
// queued write, waits on its handle for the answer.
#include <algorithm>
#include <cstring>
#include <vector>

#include "drivers/usbip/engine_state.h"
#include "drivers/usbip/transfer_messages.h"
#include "drivers/usbip/transfer_trace.h"

namespace usbip {

namespace {

// Waits on its handle for a submitted transfer. A time-out unlinks it; a close of the
// handle or a lost connection fails it. A bulk read also ends when older data comes to be
// carried for its endpoint: it is unlinked, and that data is the reader's. True when it
// completed without error, its byte count then in *actual. The transfer is freed here,
// or by the receiver once answered when it is still pending.
bool awaitTransfer(Link* link, Transfer* transfer, size_t slot, uint32_t generation,
                   uint32_t timeoutMs, uint32_t* actual, bool bulkRead = false)
    REQUIRES(engine.lock) {
  CondVar& changed = engine.slots[slot].changed;
  auto answered = [&]() REQUIRES(engine.lock) {
    return transfer->done || link->lost || !slotStillOpen(slot, generation);
  };
  auto settled = [&]() REQUIRES(engine.lock) {
    return answered() || (bulkRead && hasCarried(link, transfer->endpointAddress));
  };
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!settled()) {
    if (timeoutMs == WAIT_WITHOUT_LIMIT) {
      changed.wait(engine.lock);
    } else if (!changed.waitUntil(engine.lock, deadline)) {
      break;
    }
  }
  if (!answered()) {
    requestUnlink(link, transfer->seqnum);
    sendDue(link);
    // Either the unlink's answer or the transfer's own, whichever the server sent.
    auto unlinkDeadline = Clock::now() + std::chrono::milliseconds(UNLINK_ANSWER_MS);
    while (!answered() && changed.waitUntil(engine.lock, unlinkDeadline)) {
    }
  }
  if (!transfer->done) {
    markAbandoned(*transfer);
    transfer->waited = false;
    return false;
  }
  bool ok = transfer->status == 0;
  *actual = transfer->actual;
  transfer->state = TransferState::free;
  return ok;
}

// Drops the call's reference on the connection, unless it is the last one: true then, and
// the caller ends the connection with releaseLink once it has given up the lock.
bool isLastCall(Link* link) REQUIRES(engine.lock) {
  if (link->refs == 1) return true;
  --link->refs;
  return false;
}

// Takes a transfer of the slot for a caller that waits for it, submits it and sends it at
// once; nullptr when the ring or the connection has no room. engine.lock is given up
// while sending.
Transfer* submitWaited(Link* link, size_t slot, bool in, uint8_t endpointAddress, uint32_t length,
                       void* inBuffer, const std::array<uint8_t, 8>& setup) REQUIRES(engine.lock) {
  Transfer* transfer = takeTransfer(slot);
  if (transfer == nullptr) return nullptr;
  transfer->in = in;
  transfer->waited = true;
  transfer->endpointAddress = endpointAddress;
  transfer->length = length;
  transfer->inBuffer = inBuffer;
  if (!submit(link, transfer, setup, nullptr)) {
    transfer->state = TransferState::free;
    return nullptr;
  }
  flushOutgoing(link);
  sendDue(link);
  return transfer;
}

// The open handle's slot when it may carry this call, with a reference on its connection
// taken for the call; nullptr otherwise.
Slot* beginCall(HandleValue handle, size_t* slot) REQUIRES(engine.lock) {
  Slot* s = findSlot(handle, slot);
  if (s == nullptr || s->link->lost) return nullptr;
  ++s->link->refs;  // the call keeps the connection alive even if its handle is closed
  return s;
}

}  // namespace

namespace {

constexpr size_t CONFIGURATION_HEAD_SIZE = 9;
constexpr size_t CONFIGURATION_VALUE_OFFSET = 5;

// Selects the device's first configuration, as a host does when it enumerates a device:
// until then a server such as usbip-host has no endpoint but endpoint 0 to submit to.
void configureDevice(HandleValue handle) {
  std::array<uint8_t, CONFIGURATION_HEAD_SIZE> head{};
  SetupPacket read;
  read.requestType = REQUEST_TYPE_DEVICE_TO_HOST;
  read.request = REQUEST_GET_DESCRIPTOR;
  read.value = DESCRIPTOR_CONFIGURATION << 8;
  read.length = static_cast<uint16_t>(head.size());
  std::optional<uint32_t> got = controlTransfer(handle, read, head.data());
  SetupPacket select;
  select.request = REQUEST_SET_CONFIGURATION;
  select.value = got && *got > CONFIGURATION_VALUE_OFFSET && head[1] == DESCRIPTOR_CONFIGURATION
                     ? head[CONFIGURATION_VALUE_OFFSET]
                     : 1;
  controlTransfer(handle, select, nullptr);
}

}  // namespace

HandleValue openHandle(const DeviceRecord& device, size_t listedAt, uint8_t endpointAddress) {
  Link* link = acquireLink(device, listedAt);
  if (link == nullptr) return NO_HANDLE;
  HandleValue handle = NO_HANDLE;
  bool configure = false;
  bool enumerate = false;
  {
    MutexLock hold(engine.lock);
    handle = takeSlot(link, endpointAddress);
    configure = handle != NO_HANDLE && !link->configured;
    if (configure) link->configured = true;
    enumerate = handle != NO_HANDLE && !link->enumerationTraced;
    if (enumerate) link->enumerationTraced = true;
  }
  // No slot is free: the reference taken above goes back.
  if (handle == NO_HANDLE) releaseLink(link);
  if (enumerate) traceEnumeration(handle);
  if (configure) configureDevice(handle);
  return handle;
}

std::optional<uint32_t> readBulk(HandleValue handle, void* buffer, uint32_t length,
                                 uint32_t timeoutMs) {
  if (length > TRANSFER_LIMIT || (buffer == nullptr && length > 0)) return std::nullopt;
  MutexLock hold(engine.lock);
  size_t slot = 0;
  Slot* s = findSlot(handle, &slot);
  if (s == nullptr || (s->endpointAddress & 0x80) == 0 || s->link->lost) return std::nullopt;
  Link* link = s->link;
  uint8_t endpointAddress = s->endpointAddress;
  if (std::optional<uint32_t> carried = takeCarried(link, endpointAddress, buffer, length)) {
    return carried;
  }
  uint32_t generation = s->generation;
  ++link->refs;
  std::optional<uint32_t> result;
  Transfer* transfer = submitWaited(link, slot, true, endpointAddress, length, buffer, {});
  if (transfer != nullptr) {
    uint32_t actual = 0;
    bool ok = awaitTransfer(link, transfer, slot, generation, timeoutMs, &actual, true);
    if (slotStillOpen(slot, generation) && !link->lost && hasCarried(link, endpointAddress)) {
      // Older data that arrived for an abandoned read comes first; this read's own follows.
      if (ok) {
        const auto* own = static_cast<const uint8_t*>(buffer);
        link->carried[endpointAddress].emplace_back(own, own + actual);
      }
      result = takeCarried(link, endpointAddress, buffer, length);
    } else if (ok) {
      result = actual;
    }
  }
  bool last = isLastCall(link);
  hold.unlock();
  if (last) releaseLink(link);
  return result;
}

namespace {

bool windowHasRoom(const Slot& s) {
  return s.writesInFlight < WRITE_WINDOW && s.writeTransfers < WRITE_TRANSFER_LIMIT;
}

// Waits until the handle's window has room for one more packet; false when the handle or
// its connection ended, or the time-out passed.
bool waitForWindow(Link* link, size_t slot, uint32_t generation, uint32_t timeoutMs)
    REQUIRES(engine.lock) {
  Slot& s = engine.slots[slot];
  auto roomOrEnd = [&]() REQUIRES(engine.lock) {
    return !slotStillOpen(slot, generation) || link->lost || windowHasRoom(s);
  };
  if (!roomOrEnd()) {
    // What is queued goes out now; the writer is woken once half the window is free.
    flushOutgoing(link);
    sendDue(link);
    s.wakeAtInFlight = WRITE_WAKE_PACKETS;
    s.wakeAtTransfers = WRITE_WAKE_TRANSFERS;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!roomOrEnd()) {
      if (timeoutMs == WAIT_WITHOUT_LIMIT) {
        s.changed.wait(engine.lock);
      } else if (!s.changed.waitUntil(engine.lock, deadline)) {
        break;
      }
    }
    if (slotStillOpen(slot, generation)) {
      s.wakeAtInFlight = 0;
      s.wakeAtTransfers = 0;
    }
  }
  return slotStillOpen(slot, generation) && !link->lost && windowHasRoom(s);
}

// Queues or sends one write; the transfer when one was submitted for it (not when it
// joined an open merged submit), or nullptr. *queued tells whether it is on its way.
Transfer* submitWrite(Link* link, size_t slot, uint32_t generation, const void* buffer,
                      uint32_t length, bool pipelined, bool* queued) REQUIRES(engine.lock) {
  Slot& s = engine.slots[slot];
  *queued = false;
  if (pipelined && length == FULL_PACKET_SIZE && joinOpenMerge(link, slot, generation, buffer)) {
    ++s.writesInFlight;
    *queued = true;
    return nullptr;
  }
  Transfer* transfer = takeTransfer(slot);
  if (transfer == nullptr) return nullptr;
  transfer->endpointAddress = s.endpointAddress;
  transfer->length = length;
  transfer->packets = 1;
  transfer->pipelined = pipelined;
  transfer->waited = !pipelined;
  std::optional<size_t> headerAt = submit(link, transfer, {}, buffer);
  if (!headerAt) {
    transfer->state = TransferState::free;
    return nullptr;
  }
  ++s.writesInFlight;
  ++s.writeTransfers;
  *queued = true;
  if (pipelined && length == FULL_PACKET_SIZE) {
    link->merge = {transfer, *headerAt};
  } else {
    // A short packet ends the run of full ones, and a write that is waited for goes now.
    flushOutgoing(link);
  }
  return transfer;
}

}  // namespace

bool writeBulk(HandleValue handle, const void* buffer, uint32_t length, uint32_t timeoutMs) {
  if (length > TRANSFER_LIMIT || (buffer == nullptr && length > 0)) return false;
  MutexLock hold(engine.lock);
  size_t slot = 0;
  Slot* s = findSlot(handle, &slot);
  if (s == nullptr || (s->endpointAddress & 0x80) != 0 || s->endpointAddress == 0 ||
      s->link->lost) {
    return false;
  }
  Link* link = s->link;
  uint32_t generation = s->generation;
  ++link->refs;
  bool pipelined = timeoutMs == WAIT_WITHOUT_LIMIT;
  bool ok = false;
  if (waitForWindow(link, slot, generation, timeoutMs)) {
    // A failure of an earlier queued write shows on the next write of the handle.
    bool earlierFailed = s->writeFailed;
    s->writeFailed = false;
    bool queued = false;
    Transfer* transfer = submitWrite(link, slot, generation, buffer, length, pipelined, &queued);
    sendDue(link);
    if (pipelined) {
      ok = queued && !earlierFailed;
    } else if (transfer != nullptr) {
      uint32_t actual = 0;
      ok = awaitTransfer(link, transfer, slot, generation, timeoutMs, &actual) && !earlierFailed;
    }
  }
  bool last = isLastCall(link);
  hold.unlock();
  if (last) releaseLink(link);
  return ok;
}

std::optional<uint32_t> controlTransfer(HandleValue handle, const SetupPacket& setup,
                                        void* buffer) {
  bool in = (setup.requestType & REQUEST_TYPE_DEVICE_TO_HOST) != 0;
  if (in && buffer == nullptr && setup.length > 0) return std::nullopt;
  MutexLock hold(engine.lock);
  size_t slot = 0;
  Slot* s = beginCall(handle, &slot);
  if (s == nullptr) return std::nullopt;
  Link* link = s->link;
  uint32_t generation = s->generation;
  std::optional<uint32_t> result;
  // No control request of this driver carries OUT data.
  Transfer* transfer =
      submitWaited(link, slot, in, 0, in ? setup.length : 0, buffer, encodeSetup(setup));
  if (transfer != nullptr) {
    uint32_t actual = 0;
    if (awaitTransfer(link, transfer, slot, generation, CONTROL_TIMEOUT_MS, &actual)) {
      result = actual;
    }
  }
  bool last = isLastCall(link);
  hold.unlock();
  if (last) releaseLink(link);
  return result;
}

bool closeHandle(HandleValue handle) {
  MutexLock hold(engine.lock);
  size_t slot = 0;
  Slot* s = findSlot(handle, &slot);
  if (s == nullptr) return false;
  uint32_t generation = s->generation;
  Link* link = s->link;
  flushOutgoing(link);
  sendDue(link);
  auto deadline = Clock::now() + std::chrono::milliseconds(CLOSE_DRAIN_MS);
  while (slotStillOpen(slot, generation) && !link->lost && s->writesInFlight != 0 &&
         s->changed.waitUntil(engine.lock, deadline)) {
  }
  // Another thread may have closed it while this one waited.
  if (!slotStillOpen(slot, generation)) return false;
  s->open = false;
  s->link = nullptr;
  ++s->generation;
  // Reads still waiting on the handle fail now; the server is asked to drop them, so that
  // no board data lands in a transfer nobody reads.
  std::vector<uint32_t> abandoned;
  for (Transfer* t : link->pending) {
    if (t != nullptr && t->in && t->ownerSlot == slot && t->ownerGeneration == generation) {
      markAbandoned(*t);
      abandoned.push_back(t->seqnum);
    }
  }
  s->changed.notifyAll();
  if (!link->lost) {
    for (uint32_t seqnum : abandoned) requestUnlink(link, seqnum);
    sendDue(link);
  }
  bool last = isLastCall(link);
  hold.unlock();
  if (last) releaseLink(link);
  return true;
}

}  // namespace usbip

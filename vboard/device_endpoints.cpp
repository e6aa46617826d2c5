// The device's bulk endpoints as the board side sees them: bytes to send, bytes the host
// wrote, writes held back and reads to fail.
#include <algorithm>

#include "contracts/usbip_wire.h"
#include "vboard/device.h"

namespace vboard {

// Pairs the oldest pending reads with bytes no other read has claimed, until one side runs out. A
// read takes what is there and need not fill: with 100 bytes queued and two reads of 64, the first
// gets 64 and the second 36.
void Device::completeReads(uint8_t endpoint, Replies replies) {
  Endpoint& e = endpoints_[endpoint];
  // Claimed bytes are still in inBytes but belong to reads already on the bus: with 100 bytes
  // queued and 64 claimed, only 36 are left to hand out.
  while (!e.pendingReads.empty() && e.inBytes.size() > e.inClaimed) {
    PendingRead read = e.pendingReads.front();
    e.pendingReads.pop_front();
    size_t n = std::min<size_t>(read.length, e.inBytes.size() - e.inClaimed);
    if (paced_) {
      // The bytes stay with the board until the bus has carried them.
      int64_t due = schedule_.place(busTime(), bulkPackets(n));
      onTheBus_.push_back({due, endpoint, read.seqnum, static_cast<uint32_t>(n), std::nullopt});
      e.inClaimed += n;
      continue;
    }
    Bytes data(e.inBytes.begin(), e.inBytes.begin() + static_cast<std::ptrdiff_t>(n));
    e.inBytes.erase(e.inBytes.begin(), e.inBytes.begin() + static_cast<std::ptrdiff_t>(n));
    // On the paced bus this count moves in completeBusTransfer instead, so send() does not report
    // bytes as taken before their frame has ended.
    e.inTaken += n;
    sendReturn(read.seqnum, 0, data, replies);
  }
  // Wakes the pacer too, which sleeps without a time-out while the bus is empty.
  changed_.notifyAll();
}

// Keeps the packet ends beside the byte stream, so that both byte reads and packet reads work: 150
// bytes become packets of 64, 64 and 22. The sum of outPackets equals the size of outBytes. It
// does not notify changed_; the callers do so after their last delivery.
void Device::deliverWrite(Endpoint& e, const SubmitCommand& command, Replies replies) {
  e.outBytes.insert(e.outBytes.end(), command.data.begin(), command.data.end());
  // The bus carries a long transfer as full packets and a short last one; a transfer of
  // no bytes is one zero-length packet.
  size_t length = command.data.size();
  for (size_t at = 0; at < length; at += BULK_PACKET_SIZE) {
    e.outPackets.push_back(static_cast<uint32_t>(std::min<size_t>(length - at, BULK_PACKET_SIZE)));
  }
  if (length == 0) e.outPackets.push_back(0);
  sendReturn(command.seqnum, 0, {}, replies, static_cast<uint32_t>(command.data.size()));
}

// Queues the bytes and makes the replies under lock_, sends them with lock_ released, then waits
// for the host. A time-out leaves the bytes queued, so a later read can still take them.
bool Device::send(uint8_t endpoint, std::span<const uint8_t> bytes, milliseconds timeout) {
  if (!validEndpoint(endpoint)) return false;
  auto deadline = after(timeout);
  uint64_t target = 0;
  {
    MutexLock hold(lock_);
    if (!plugged_) return false;
    Endpoint& e = endpoints_[endpoint];
    e.inBytes.insert(e.inBytes.end(), bytes.begin(), bytes.end());
    e.inQueued += bytes.size();
    // A running total marks the end of this call's bytes: if 100 were queued earlier and 20 are
    // added, the call waits until 120 are taken, whatever other calls queue behind them.
    target = e.inQueued;
    completeReads(endpoint, Replies::Send);
  }
  {
    // sendLock_ comes before lock_ in the lock order, so the block above has to let go of lock_
    // first.
    MutexLock sending(sendLock_);
    sendReady();
  }
  MutexLock hold(lock_);
  Endpoint& e = endpoints_[endpoint];
  // A reset empties the queue; what it dropped was never taken.
  while (e.inTaken < target && plugged_ && changed_.waitUntil(lock_, deadline)) {
  }
  return plugged_ && e.inTaken >= target;
}

bool Device::sendRequest(const RequestPacket& packet, milliseconds timeout) {
  return send(1, packet.bytes, timeout);
}

// Needs n to be no more than outBytes holds. With packets 64, 0 and 22, taking 64 bytes also drops
// the empty packet behind them; taking 70 leaves 16 of the last packet.
Bytes Device::removeOut(Endpoint& e, size_t n) {
  Bytes out(e.outBytes.begin(), e.outBytes.begin() + static_cast<std::ptrdiff_t>(n));
  e.outBytes.erase(e.outBytes.begin(), e.outBytes.begin() + static_cast<std::ptrdiff_t>(n));
  // Byte reads run across packet ends and pass over zero-length packets.
  while (!e.outPackets.empty() && (n > 0 || e.outPackets.front() == 0)) {
    size_t taken = std::min<size_t>(n, e.outPackets.front());
    e.outPackets.front() -= static_cast<uint32_t>(taken);
    n -= taken;
    if (e.outPackets.front() == 0) e.outPackets.pop_front();
  }
  return out;
}

// All or nothing: when fewer than n bytes have come by the deadline, they stay queued for the next
// call. Bytes that are already there are returned even while the device is stopping.
std::optional<Bytes> Device::takeOut(uint8_t endpoint, size_t n, milliseconds timeout) {
  if (!validEndpoint(endpoint)) return std::nullopt;
  auto deadline = after(timeout);
  MutexLock hold(lock_);
  Endpoint& e = endpoints_[endpoint];
  while (e.outBytes.size() < n && !stopping_ && changed_.waitUntil(lock_, deadline)) {
  }
  if (e.outBytes.size() < n) return std::nullopt;
  return removeOut(e, n);
}

bool Device::waitForOutPacket(Endpoint& e, milliseconds timeout) {
  auto deadline = after(timeout);
  // Watches the packets and not the bytes, because a zero-length packet adds no bytes.
  while (e.outPackets.empty() && !stopping_ && changed_.waitUntil(lock_, deadline)) {
  }
  return !e.outPackets.empty();
}

std::optional<Bytes> Device::takePacket(uint8_t endpoint, milliseconds timeout) {
  if (!validEndpoint(endpoint)) return std::nullopt;
  MutexLock hold(lock_);
  Endpoint& e = endpoints_[endpoint];
  if (!waitForOutPacket(e, timeout)) return std::nullopt;
  uint32_t size = e.outPackets.front();
  // removeOut with n = 0 would drop a whole run of empty packets at once; here each one is
  // returned as a packet of its own.
  if (size == 0) {
    e.outPackets.pop_front();
    return Bytes{};
  }
  return removeOut(e, size);
}

std::optional<Bytes> Device::readReply(size_t n, milliseconds timeout) {
  return takeOut(1, n, timeout);
}

std::optional<Bytes> Device::takeBulk(size_t n, milliseconds timeout) {
  return takeOut(2, n, timeout);
}

std::optional<size_t> Device::takeWholePackets(uint8_t endpoint, size_t most, Bytes& out,
                                               milliseconds timeout) {
  if (!validEndpoint(endpoint)) return std::nullopt;
  MutexLock hold(lock_);
  Endpoint& e = endpoints_[endpoint];
  if (!waitForOutPacket(e, timeout)) return std::nullopt;
  size_t count = 0;
  // With packets 64, 64 and 22 waiting and room for 8, this takes two and leaves the 22. A packet
  // already cut short by a byte read no longer counts as whole.
  while (count < most && !e.outPackets.empty() && e.outPackets.front() == BULK_PACKET_SIZE) {
    e.outPackets.pop_front();
    ++count;
  }
  // Every packet popped was full, so the count alone gives the bytes to move, and one insert and
  // one erase do for all of them.
  auto end = e.outBytes.begin() + static_cast<std::ptrdiff_t>(count * BULK_PACKET_SIZE);
  out.insert(out.end(), e.outBytes.begin(), end);
  e.outBytes.erase(e.outBytes.begin(), end);
  return count;
}

size_t Device::unreadBytes(uint8_t endpoint) {
  if (!validEndpoint(endpoint)) return 0;
  MutexLock hold(lock_);
  return endpoints_[endpoint].outBytes.size();
}

void Device::holdWrites(uint8_t endpoint, bool hold) {
  if (!validEndpoint(endpoint)) return;
  {
    MutexLock guard(lock_);
    Endpoint& e = endpoints_[endpoint];
    e.holdingWrites = hold;
    // Starting to hold makes no replies, so there is nothing to send.
    if (hold) return;
    // The lock is kept over the whole loop, so no new write can get ahead of the held ones. On the
    // paced bus they are only scheduled here and are answered later.
    for (const SubmitCommand& command : e.held) acceptWrite(endpoint, command, Replies::Send);
    e.held.clear();
    changed_.notifyAll();
  }
  MutexLock sending(sendLock_);
  sendReady();
}

bool Device::waitForHeldWrites(uint8_t endpoint, size_t n, milliseconds timeout) {
  if (!validEndpoint(endpoint)) return false;
  auto deadline = after(timeout);
  MutexLock hold(lock_);
  Endpoint& e = endpoints_[endpoint];
  // This wait does not look at stopping_ or plugged_; only enough writes or the deadline end it.
  while (e.held.size() < n && changed_.waitUntil(lock_, deadline)) {
  }
  return e.held.size() >= n;
}

size_t Device::heldWrites(uint8_t endpoint) {
  if (!validEndpoint(endpoint)) return 0;
  MutexLock hold(lock_);
  return endpoints_[endpoint].held.size();
}

// A read that has been placed on the paced bus has left pendingReads and no longer counts as
// pending, here or in failPendingRead.
bool Device::waitForPendingRead(uint8_t endpoint, milliseconds timeout) {
  if (!validEndpoint(endpoint)) return false;
  auto deadline = after(timeout);
  MutexLock hold(lock_);
  Endpoint& e = endpoints_[endpoint];
  while (e.pendingReads.empty() && changed_.waitUntil(lock_, deadline)) {
  }
  return !e.pendingReads.empty();
}

bool Device::failPendingRead(uint8_t endpoint, milliseconds timeout) {
  if (!validEndpoint(endpoint)) return false;
  auto deadline = after(timeout);
  {
    MutexLock hold(lock_);
    Endpoint& e = endpoints_[endpoint];
    while (e.pendingReads.empty() && changed_.waitUntil(lock_, deadline)) {
    }
    if (e.pendingReads.empty()) return false;
    PendingRead read = e.pendingReads.front();
    e.pendingReads.pop_front();
    // The read fails without data, and bytes queued on the IN side stay for later reads.
    sendReturn(read.seqnum, usbip::STATUS_PIPE, {}, Replies::Send);
    changed_.notifyAll();
  }
  MutexLock sending(sendLock_);
  sendReady();
  return true;
}

}  // namespace vboard

#include "vboard/device.h"

#include <algorithm>

#include "contracts/usbip_wire.h"
#include "sockets/socket_io.h"
#include "vboard/standard_requests.h"

namespace vboard {

namespace {

// Replies held for one batch go out once they reach this many bytes.
constexpr size_t REPLY_BATCH_LIMIT = 64 * 1024;

}  // namespace

Device::Device(DeviceIdentity identity, uint32_t busnum, uint32_t devnum)
    : identity_(std::move(identity)),
      busnum_(busnum),
      devnum_(devnum),
      busid_(std::to_string(busnum) + "-" + std::to_string(devnum)) {}

Device::~Device() {
  {
    MutexLock hold(lock_);
    stopping_ = true;
    changed_.notifyAll();
  }
  if (replug_.joinable()) replug_.join();
  if (pacer_.joinable()) pacer_.join();
}

void Device::sendReturn(uint32_t seqnum, int32_t status, std::span<const uint8_t> data,
                        Replies replies, std::optional<uint32_t> outLength) {
  if (bound_ == nullptr) return;
  usbip::CommandHeader header;
  header.command = usbip::RET_SUBMIT;
  header.seqnum = seqnum;
  header.word[usbip::RET_STATUS] = static_cast<uint32_t>(status);
  header.word[usbip::RET_ACTUAL_LENGTH] = outLength.value_or(static_cast<uint32_t>(data.size()));
  size_t at = heldReplies_.size();
  heldReplies_.resize(at + usbip::COMMAND_HEADER_SIZE + data.size());
  usbip::putCommandHeader(heldReplies_.data() + at, header);
  std::copy(data.begin(), data.end(),
            heldReplies_.begin() + static_cast<std::ptrdiff_t>(at) + usbip::COMMAND_HEADER_SIZE);
  // A reply that goes at once, and a batch grown large, go behind whatever is held, so
  // that their order stays the order of their making.
  if (replies == Replies::Send || heldReplies_.size() >= REPLY_BATCH_LIMIT) releaseReplies();
}

void Device::releaseReplies() {
  readyReplies_.insert(readyReplies_.end(), heldReplies_.begin(), heldReplies_.end());
  heldReplies_.clear();
}

void Device::sendReady() {
  Bytes out;
  int fd = -1;
  {
    MutexLock hold(lock_);
    if (bound_ == nullptr || readyReplies_.empty()) return;
    fd = bound_->fd;
    out.swap(readyReplies_);
  }
  // sendLock_ keeps the connection open while this runs. A failed send shows as the end
  // of the connection, which its reader sees.
  if (!sockets::sendAll(fd, out.data(), out.size())) sockets::shutdownSocket(fd);
}

void Device::forgetReplies() {
  batchingReplies_ = false;
  heldReplies_.clear();
  readyReplies_.clear();
}

void Device::batchReplies(Connection* connection, bool more) {
  {
    MutexLock hold(lock_);
    if (bound_ != connection) return;
    batchingReplies_ = more;
    if (!more) releaseReplies();
  }
  MutexLock sending(sendLock_);
  sendReady();
}

bool Device::waitForImports(unsigned count, milliseconds timeout) {
  auto deadline = after(timeout);
  MutexLock hold(lock_);
  while (imports_ < count && changed_.waitUntil(lock_, deadline)) {
  }
  return imports_ >= count;
}

unsigned Device::importCount() {
  MutexLock hold(lock_);
  return imports_;
}

bool Device::waitForRelease(milliseconds timeout) {
  auto deadline = after(timeout);
  MutexLock hold(lock_);
  while (bound_ != nullptr && changed_.waitUntil(lock_, deadline)) {
  }
  return bound_ == nullptr;
}

void Device::unplug() {
  MutexLock sending(sendLock_);
  int fd = -1;
  Bytes last;
  {
    MutexLock hold(lock_);
    if (!plugged_) return;
    plugged_ = false;
    for (Endpoint& e : endpoints_) {
      for (const PendingRead& read : e.pendingReads) {
        sendReturn(read.seqnum, usbip::STATUS_SHUTDOWN, {}, Replies::Send);
      }
      for (const SubmitCommand& write : e.held) {
        sendReturn(write.seqnum, usbip::STATUS_SHUTDOWN, {}, Replies::Send);
      }
      e = Endpoint{};
    }
    for (const BusTransfer& transfer : onTheBus_) {
      sendReturn(transfer.seqnum, usbip::STATUS_SHUTDOWN, {}, Replies::Send);
    }
    onTheBus_.clear();
    configuration_ = 0;
    if (bound_ != nullptr) fd = bound_->fd;
    last.swap(readyReplies_);
    // Whatever the dropped connection still brings (its reader may hold many commands
    // already taken in) belongs to the board before the reset and is refused.
    bound_ = nullptr;
    forgetReplies();
    changed_.notifyAll();
  }
  if (fd < 0) return;
  // The failed transfers are told before the connection drops; sendLock_ keeps it open.
  if (!last.empty()) sockets::sendAll(fd, last.data(), last.size());
  sockets::shutdownSocket(fd);
}

void Device::plugIn() {
  MutexLock hold(lock_);
  plugged_ = true;
  changed_.notifyAll();
}

void Device::reset(milliseconds downTime) {
  unplug();
  if (replug_.joinable()) replug_.join();
  replug_ = std::thread([this, downTime] {
    auto deadline = after(downTime);
    MutexLock hold(lock_);
    // The delay is the board's time away; ending the device cuts it short.
    while (!stopping_ && changed_.waitUntil(lock_, deadline)) {
    }
    if (stopping_) return;
    plugged_ = true;
    changed_.notifyAll();
  });
}

void Device::unplugAfterImports(unsigned count) {
  MutexLock hold(lock_);
  unplugAfter_ = count;
}

bool Device::plugged() {
  MutexLock hold(lock_);
  return plugged_;
}

bool Device::imported() {
  MutexLock hold(lock_);
  return bound_ != nullptr;
}

bool Device::bind(Connection* connection, milliseconds wait) {
  auto deadline = after(wait);
  MutexLock hold(lock_);
  // The host may import again before this side has seen its last connection end.
  while (bound_ != nullptr && plugged_ && changed_.waitUntil(lock_, deadline)) {
  }
  if (bound_ != nullptr || !plugged_) return false;
  bound_ = connection;
  forgetReplies();
  if (!identity_.configuredOnImport) configuration_ = 0;
  ++imports_;
  changed_.notifyAll();
  return true;
}

void Device::unbind(Connection* connection) {
  // Waits for a send on the connection to end before the caller closes it.
  MutexLock sending(sendLock_);
  sendReady();
  MutexLock hold(lock_);
  if (bound_ != connection) return;
  bound_ = nullptr;
  forgetReplies();
  // Reads of a host that has gone are never answered.
  for (Endpoint& e : endpoints_) {
    e.pendingReads.clear();
    e.held.clear();
    e.inClaimed = 0;
  }
  onTheBus_.clear();
  if (unplugAfter_ != 0 && imports_ >= unplugAfter_) {
    plugged_ = false;
    unplugAfter_ = 0;
  }
  changed_.notifyAll();
}

bool Device::handleSubmit(Connection* connection, const SubmitCommand& command) {
  {
    MutexLock hold(lock_);
    if (bound_ != connection) return false;
    Replies replies = batchingReplies_ ? Replies::Hold : Replies::Send;
    if (command.ep == 0) {
      Bytes reply;
      if (answerStandardRequest(identity_, command.setup, configuration_, reply)) {
        sendReturn(command.seqnum, 0, reply, replies);
      } else {
        sendReturn(command.seqnum, usbip::STATUS_PIPE, {}, replies);
      }
    } else {
      submitBulk(command, replies);
    }
  }
  MutexLock sending(sendLock_);
  sendReady();
  return true;
}

void Device::submitBulk(const SubmitCommand& command, Replies replies) {
  auto endpoint = static_cast<uint8_t>(command.ep);
  bool unconfigured = !identity_.configuredOnImport && configuration_ == 0;
  if (!validEndpoint(endpoint) || unconfigured) {
    sendReturn(command.seqnum, usbip::STATUS_PIPE, {}, replies);
    return;
  }
  Endpoint& e = endpoints_[endpoint];
  if (command.direction == usbip::DIR_OUT) {
    if (e.holdingWrites) {
      e.held.push_back(command);
    } else {
      acceptWrite(endpoint, command, replies);
    }
    changed_.notifyAll();
    return;
  }
  e.pendingReads.push_back({command.seqnum, command.length});
  completeReads(endpoint, replies);
}

int32_t Device::unlinkTransfer(uint32_t unlinkSeqnum, Replies replies) {
  auto carried = std::find_if(onTheBus_.begin(), onTheBus_.end(),
                              [&](const BusTransfer& t) { return t.seqnum == unlinkSeqnum; });
  if (carried != onTheBus_.end()) {
    // A read's bytes go to the endpoint's next read; the bus time is spent all the same.
    uint8_t endpoint = carried->endpoint;
    Endpoint& e = endpoints_[endpoint];
    e.inClaimed -= std::min<size_t>(e.inClaimed, carried->inBytes);
    onTheBus_.erase(carried);
    completeReads(endpoint, replies);
    return usbip::STATUS_CONNRESET;
  }
  for (Endpoint& e : endpoints_) {
    auto found = std::find_if(e.pendingReads.begin(), e.pendingReads.end(),
                              [&](const PendingRead& r) { return r.seqnum == unlinkSeqnum; });
    if (found != e.pendingReads.end()) {
      e.pendingReads.erase(found);
      return usbip::STATUS_CONNRESET;
    }
    auto write = std::find_if(e.held.begin(), e.held.end(),
                              [&](const SubmitCommand& c) { return c.seqnum == unlinkSeqnum; });
    if (write != e.held.end()) {
      e.held.erase(write);
      return usbip::STATUS_CONNRESET;
    }
  }
  return 0;  // already answered
}

void Device::handleUnlink(Connection* connection, uint32_t seqnum, uint32_t unlinkSeqnum) {
  {
    MutexLock hold(lock_);
    if (bound_ != connection) return;
    int32_t status = unlinkTransfer(unlinkSeqnum, batchingReplies_ ? Replies::Hold : Replies::Send);
    // The answer goes out at once, ahead of replies held for a batch.
    usbip::CommandHeader header;
    header.command = usbip::RET_UNLINK;
    header.seqnum = seqnum;
    header.word[usbip::UNLINK_STATUS] = static_cast<uint32_t>(status);
    size_t at = readyReplies_.size();
    readyReplies_.resize(at + usbip::COMMAND_HEADER_SIZE);
    usbip::putCommandHeader(readyReplies_.data() + at, header);
    changed_.notifyAll();
  }
  MutexLock sending(sendLock_);
  sendReady();
}

}  // namespace vboard

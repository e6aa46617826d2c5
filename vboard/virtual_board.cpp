#include "vboard/virtual_board.h"

#include <algorithm>
#include <cstring>

#include "common/wire.h"
#include "contracts/usbip_wire.h"
#include "sockets/socket_io.h"
#include "vboard/descriptors.h"

namespace vboard {

namespace {

// How long an import waits for the host's previous connection to the device to go.
constexpr milliseconds IMPORT_RELEASE_WAIT{2000};
// Replies held for one batch go out once they reach this many bytes.
constexpr size_t REPLY_BATCH_LIMIT = 64 * 1024;
// The board's receive buffer: a block that claims more is a broken host, and the board
// takes no more of it.
constexpr uint32_t RECEIVE_BLOCK_CAPACITY = 1u << 16;
constexpr size_t BLOCK_HEADER_DATA = 56;

bool validEndpoint(uint8_t endpoint) {
  return endpoint >= 1 && endpoint < ENDPOINT_COUNT;
}

usbip::DeviceRecord deviceRecord(const Device& device) {
  usbip::DeviceRecord record;
  record.path = "/sys/devices/virtual/brine-board/usb" + std::to_string(device.busnum()) + "/" +
                device.busid();
  record.busid = device.busid();
  record.busnum = device.busnum();
  record.devnum = device.devnum();
  record.speed = usbip::SPEED_FULL;
  record.idVendor = device.identity().vendorId;
  record.idProduct = device.identity().productId;
  record.bcdDevice = DEVICE_RELEASE;
  record.configurationValue =
      device.identity().configuredOnImport ? CONFIGURATION_VALUE : device.configuration();
  record.numConfigurations = 1;
  record.numInterfaces = 1;
  return record;
}

}  // namespace

Device::Device(DeviceIdentity identity, uint32_t busnum, uint32_t devnum)
    : identity_(std::move(identity)),
      busnum_(busnum),
      devnum_(devnum),
      busid_(std::to_string(busnum) + "-" + std::to_string(devnum)) {}

Device::~Device() {
  {
    std::lock_guard hold(lock_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (replug_.joinable()) replug_.join();
  if (pacer_.joinable()) pacer_.join();
}

void Device::sendReturn(uint32_t seqnum, int32_t status, std::span<const uint8_t> data,
                        std::optional<uint32_t> outLength) {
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
  // Replies from the board's side, and a batch grown large, go out at once, behind
  // whatever is held, so that their order stays the order of their making.
  std::thread::id self = std::this_thread::get_id();
  bool held = (batchingReplies_ && self == batchingThread_) || self == pacerThread_;
  if (!held || heldReplies_.size() >= REPLY_BATCH_LIMIT) flushReplies();
}

void Device::flushReplies() {
  if (heldReplies_.empty()) return;
  // A failed send shows as the end of the connection, which its reader sees.
  if (bound_ != nullptr &&
      !sockets::sendAll(bound_->fd, heldReplies_.data(), heldReplies_.size())) {
    dropBoundConnection();
  }
  heldReplies_.clear();
}

void Device::batchReplies(Connection* connection, bool more) {
  std::lock_guard hold(lock_);
  if (bound_ != connection) return;
  batchingReplies_ = more;
  batchingThread_ = std::this_thread::get_id();
  if (!more) flushReplies();
}

void Device::dropBoundConnection() {
  if (bound_ != nullptr) sockets::shutdownSocket(bound_->fd);
}

void Device::completeReads(uint8_t endpoint) {
  Endpoint& e = endpoints_[endpoint];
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
    e.inTaken += n;
    sendReturn(read.seqnum, 0, data);
  }
  changed_.notify_all();
}

void Device::acceptWrite(uint8_t endpoint, const SubmitCommand& command) {
  if (!paced_) {
    deliverWrite(endpoints_[endpoint], command);
    return;
  }
  int64_t due = schedule_.place(busTime(), bulkPackets(command.data.size()));
  onTheBus_.push_back({due, endpoint, command.seqnum, 0, command});
}

int64_t Device::busTime() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               busStart_)
      .count();
}

void Device::completeBusTransfer(const BusTransfer& transfer) {
  Endpoint& e = endpoints_[transfer.endpoint];
  if (transfer.write) {
    deliverWrite(e, *transfer.write);
    return;
  }
  size_t n = std::min<size_t>(transfer.inBytes, e.inBytes.size());
  Bytes data(e.inBytes.begin(), e.inBytes.begin() + static_cast<std::ptrdiff_t>(n));
  e.inBytes.erase(e.inBytes.begin(), e.inBytes.begin() + static_cast<std::ptrdiff_t>(n));
  e.inClaimed -= std::min(e.inClaimed, n);
  e.inTaken += n;
  sendReturn(transfer.seqnum, 0, data);
}

void Device::runPacer() {
  std::unique_lock hold(lock_);
  pacerThread_ = std::this_thread::get_id();
  while (!stopping_) {
    if (onTheBus_.empty()) {
      changed_.wait(hold);
      continue;
    }
    auto due = busStart_ + std::chrono::microseconds(onTheBus_.front().due);
    if (std::chrono::steady_clock::now() < due) {
      changed_.wait_until(hold, due);
      continue;
    }
    // Everything of the frames that have ended, answered together.
    while (!onTheBus_.empty() && onTheBus_.front().due <= busTime()) {
      BusTransfer transfer = std::move(onTheBus_.front());
      onTheBus_.pop_front();
      completeBusTransfer(transfer);
    }
    flushReplies();
    changed_.notify_all();
  }
}

void Device::setPace(Pace pace) {
  std::lock_guard hold(lock_);
  bool paced = pace == Pace::FullSpeed;
  if (paced == paced_) return;
  paced_ = paced;
  if (!paced_) return;
  busStart_ = std::chrono::steady_clock::now();
  schedule_ = FrameSchedule{};
  if (!pacer_.joinable()) pacer_ = std::thread([this] { runPacer(); });
}

PaceCounts Device::paceCounts() {
  std::lock_guard hold(lock_);
  return schedule_.counts();
}

bool Device::send(uint8_t endpoint, std::span<const uint8_t> bytes, milliseconds timeout) {
  if (!validEndpoint(endpoint)) return false;
  std::unique_lock hold(lock_);
  if (!plugged_) return false;
  Endpoint& e = endpoints_[endpoint];
  e.inBytes.insert(e.inBytes.end(), bytes.begin(), bytes.end());
  e.inQueued += bytes.size();
  uint64_t target = e.inQueued;
  completeReads(endpoint);
  // A reset empties the queue; what it dropped was never taken.
  return changed_.wait_for(hold, timeout, [&] { return e.inTaken >= target || !plugged_; }) &&
         plugged_ && e.inTaken >= target;
}

bool Device::sendRequest(const RequestPacket& packet, milliseconds timeout) {
  return send(1, packet.bytes, timeout);
}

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

std::optional<Bytes> Device::takeOut(uint8_t endpoint, size_t n, milliseconds timeout) {
  if (!validEndpoint(endpoint)) return std::nullopt;
  std::unique_lock hold(lock_);
  Endpoint& e = endpoints_[endpoint];
  if (!changed_.wait_for(hold, timeout, [&] { return e.outBytes.size() >= n || stopping_; }) ||
      e.outBytes.size() < n) {
    return std::nullopt;
  }
  return removeOut(e, n);
}

std::optional<Bytes> Device::takePacket(uint8_t endpoint, milliseconds timeout) {
  if (!validEndpoint(endpoint)) return std::nullopt;
  std::unique_lock hold(lock_);
  Endpoint& e = endpoints_[endpoint];
  if (!changed_.wait_for(hold, timeout, [&] { return !e.outPackets.empty() || stopping_; }) ||
      e.outPackets.empty()) {
    return std::nullopt;
  }
  uint32_t size = e.outPackets.front();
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
  std::unique_lock hold(lock_);
  Endpoint& e = endpoints_[endpoint];
  if (!changed_.wait_for(hold, timeout, [&] { return !e.outPackets.empty() || stopping_; }) ||
      e.outPackets.empty()) {
    return std::nullopt;
  }
  size_t count = 0;
  while (count < most && !e.outPackets.empty() && e.outPackets.front() == BULK_PACKET_SIZE) {
    e.outPackets.pop_front();
    ++count;
  }
  auto end = e.outBytes.begin() + static_cast<std::ptrdiff_t>(count * BULK_PACKET_SIZE);
  out.insert(out.end(), e.outBytes.begin(), end);
  e.outBytes.erase(e.outBytes.begin(), end);
  return count;
}

std::optional<Block> Device::receiveBlock(milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::max(
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()),
        milliseconds(0));
  };
  // A block travels in whole packets; a short one is a fault of the host. The packets
  // that have come are taken together, as a board's receive buffer fills.
  Bytes header;
  std::optional<size_t> got = takeWholePackets(2, 1, header, left());
  if (!got || *got == 0) return std::nullopt;
  Block block;
  block.address = getLe32(header.data());
  uint32_t length = getLe32(header.data() + 4);
  if (length > RECEIVE_BLOCK_CAPACITY) return std::nullopt;
  size_t inHeader = std::min<size_t>(length, BLOCK_HEADER_DATA);
  size_t packets = (length - inHeader + BULK_PACKET_SIZE - 1) / BULK_PACKET_SIZE;
  block.data.reserve(inHeader + packets * BULK_PACKET_SIZE);
  block.data.assign(header.begin() + 8, header.begin() + 8 + static_cast<ptrdiff_t>(inHeader));
  while (packets > 0) {
    got = takeWholePackets(2, packets, block.data, left());
    if (!got || *got == 0) return std::nullopt;
    packets -= *got;
  }
  block.data.resize(length);
  return block;
}

std::optional<MemoryMap> Device::receiveDownload(milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  MemoryMap memory;
  for (;;) {
    auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    std::optional<Block> block = receiveBlock(std::max(left, milliseconds(0)));
    if (!block) return std::nullopt;
    memory.store(*block);
    if (block->data.empty()) return memory;
  }
}

size_t Device::unreadBytes(uint8_t endpoint) {
  if (!validEndpoint(endpoint)) return 0;
  std::lock_guard hold(lock_);
  return endpoints_[endpoint].outBytes.size();
}

void Device::deliverWrite(Endpoint& e, const SubmitCommand& command) {
  e.outBytes.insert(e.outBytes.end(), command.data.begin(), command.data.end());
  // The bus carries a long transfer as full packets and a short last one; a transfer of
  // no bytes is one zero-length packet.
  size_t length = command.data.size();
  for (size_t at = 0; at < length; at += BULK_PACKET_SIZE) {
    e.outPackets.push_back(static_cast<uint32_t>(std::min<size_t>(length - at, BULK_PACKET_SIZE)));
  }
  if (length == 0) e.outPackets.push_back(0);
  sendReturn(command.seqnum, 0, {}, static_cast<uint32_t>(command.data.size()));
}

void Device::holdWrites(uint8_t endpoint, bool hold) {
  if (!validEndpoint(endpoint)) return;
  std::lock_guard guard(lock_);
  Endpoint& e = endpoints_[endpoint];
  e.holdingWrites = hold;
  if (hold) return;
  for (const SubmitCommand& command : e.held) acceptWrite(endpoint, command);
  e.held.clear();
  changed_.notify_all();
}

bool Device::waitForHeldWrites(uint8_t endpoint, size_t n, milliseconds timeout) {
  if (!validEndpoint(endpoint)) return false;
  std::unique_lock hold(lock_);
  Endpoint& e = endpoints_[endpoint];
  return changed_.wait_for(hold, timeout, [&] { return e.held.size() >= n; });
}

size_t Device::heldWrites(uint8_t endpoint) {
  if (!validEndpoint(endpoint)) return 0;
  std::lock_guard hold(lock_);
  return endpoints_[endpoint].held.size();
}

bool Device::waitForPendingRead(uint8_t endpoint, milliseconds timeout) {
  if (!validEndpoint(endpoint)) return false;
  std::unique_lock hold(lock_);
  Endpoint& e = endpoints_[endpoint];
  return changed_.wait_for(hold, timeout, [&] { return !e.pendingReads.empty(); });
}

bool Device::failPendingRead(uint8_t endpoint, milliseconds timeout) {
  if (!validEndpoint(endpoint)) return false;
  std::unique_lock hold(lock_);
  Endpoint& e = endpoints_[endpoint];
  if (!changed_.wait_for(hold, timeout, [&] { return !e.pendingReads.empty(); })) return false;
  PendingRead read = e.pendingReads.front();
  e.pendingReads.pop_front();
  sendReturn(read.seqnum, usbip::STATUS_PIPE, {});
  changed_.notify_all();
  return true;
}

bool Device::waitForImports(unsigned count, milliseconds timeout) {
  std::unique_lock hold(lock_);
  return changed_.wait_for(hold, timeout, [&] { return imports_ >= count; });
}

unsigned Device::importCount() {
  std::lock_guard hold(lock_);
  return imports_;
}

bool Device::waitForRelease(milliseconds timeout) {
  std::unique_lock hold(lock_);
  return changed_.wait_for(hold, timeout, [&] { return bound_ == nullptr; });
}

void Device::unplug() {
  std::lock_guard hold(lock_);
  if (!plugged_) return;
  plugged_ = false;
  for (Endpoint& e : endpoints_) {
    for (const PendingRead& read : e.pendingReads) {
      sendReturn(read.seqnum, usbip::STATUS_SHUTDOWN, {});
    }
    for (const SubmitCommand& write : e.held) sendReturn(write.seqnum, usbip::STATUS_SHUTDOWN, {});
    e = Endpoint{};
  }
  for (const BusTransfer& transfer : onTheBus_) {
    sendReturn(transfer.seqnum, usbip::STATUS_SHUTDOWN, {});
  }
  onTheBus_.clear();
  configuration_ = 0;
  dropBoundConnection();
  // Whatever the dropped connection still brings (its reader may hold many commands
  // already taken in) belongs to the board before the reset and is refused.
  bound_ = nullptr;
  batchingReplies_ = false;
  heldReplies_.clear();
  changed_.notify_all();
}

void Device::plugIn() {
  std::lock_guard hold(lock_);
  plugged_ = true;
  changed_.notify_all();
}

void Device::reset(milliseconds downTime) {
  unplug();
  if (replug_.joinable()) replug_.join();
  replug_ = std::thread([this, downTime] {
    std::unique_lock hold(lock_);
    // The delay is the board's time away; ending the device cuts it short.
    if (changed_.wait_for(hold, downTime, [&] { return stopping_; })) return;
    plugged_ = true;
    changed_.notify_all();
  });
}

void Device::unplugAfterImports(unsigned count) {
  std::lock_guard hold(lock_);
  unplugAfter_ = count;
}

bool Device::plugged() {
  std::lock_guard hold(lock_);
  return plugged_;
}

bool Device::imported() {
  std::lock_guard hold(lock_);
  return bound_ != nullptr;
}

bool Device::bind(Connection* connection, milliseconds wait) {
  std::unique_lock hold(lock_);
  // The host may import again before this side has seen its last connection end.
  if (!changed_.wait_for(hold, wait, [&] { return bound_ == nullptr || !plugged_; }) || !plugged_) {
    return false;
  }
  bound_ = connection;
  batchingReplies_ = false;
  heldReplies_.clear();
  if (!identity_.configuredOnImport) configuration_ = 0;
  ++imports_;
  changed_.notify_all();
  return true;
}

void Device::unbind(Connection* connection) {
  std::lock_guard hold(lock_);
  if (bound_ != connection) return;
  bound_ = nullptr;
  batchingReplies_ = false;
  heldReplies_.clear();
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
  changed_.notify_all();
}

bool Device::controlRequest(const SubmitCommand& command, Bytes& reply) {
  usbip::SetupPacket setup = usbip::decodeSetup(command.setup);
  uint8_t recipient = setup.requestType & 0x1f;
  bool toHost = (setup.requestType & usbip::REQUEST_TYPE_DEVICE_TO_HOST) != 0;
  if ((setup.requestType & 0x60) != 0) return false;  // standard requests only
  switch (setup.request) {
    case usbip::REQUEST_GET_DESCRIPTOR: {
      if (!toHost) return false;
      uint8_t type = static_cast<uint8_t>(setup.value >> 8);
      uint8_t index = static_cast<uint8_t>(setup.value);
      if (type == usbip::DESCRIPTOR_DEVICE) {
        reply = deviceDescriptor(identity_);
      } else if (type == usbip::DESCRIPTOR_CONFIGURATION && index == 0) {
        reply = configurationDescriptor();
      } else if (type == usbip::DESCRIPTOR_STRING) {
        std::optional<Bytes> text = stringDescriptor(identity_, index);
        if (!text) return false;
        reply = *text;
      } else {
        return false;
      }
      break;
    }
    case usbip::REQUEST_GET_STATUS:
      if (!toHost) return false;
      reply = {0, 0};
      break;
    case usbip::REQUEST_CLEAR_FEATURE:
      if (recipient == 2) {
        uint8_t address = static_cast<uint8_t>(setup.index);
        if (std::find(std::begin(BULK_ENDPOINT_ADDRESSES), std::end(BULK_ENDPOINT_ADDRESSES),
                      address) == std::end(BULK_ENDPOINT_ADDRESSES)) {
          return false;
        }
      }
      break;
    case usbip::REQUEST_SET_CONFIGURATION:
      if (setup.value > CONFIGURATION_VALUE) return false;
      configuration_ = static_cast<uint8_t>(setup.value);
      break;
    case usbip::REQUEST_SET_INTERFACE:
      if (setup.index != 0 || setup.value != 0) return false;
      break;
    default:
      return false;
  }
  if (reply.size() > setup.length) reply.resize(setup.length);
  return true;
}

bool Device::handleSubmit(Connection* connection, const SubmitCommand& command) {
  std::lock_guard hold(lock_);
  if (bound_ != connection) return false;
  if (command.ep == 0) {
    Bytes reply;
    if (controlRequest(command, reply)) {
      sendReturn(command.seqnum, 0, reply);
    } else {
      sendReturn(command.seqnum, usbip::STATUS_PIPE, {});
    }
    return true;
  }
  auto endpoint = static_cast<uint8_t>(command.ep);
  bool unconfigured = !identity_.configuredOnImport && configuration_ == 0;
  if (!validEndpoint(endpoint) || unconfigured) {
    sendReturn(command.seqnum, usbip::STATUS_PIPE, {});
    return true;
  }
  Endpoint& e = endpoints_[endpoint];
  if (command.direction == usbip::DIR_OUT) {
    if (e.holdingWrites) {
      e.held.push_back(command);
    } else {
      acceptWrite(endpoint, command);
    }
    changed_.notify_all();
    return true;
  }
  e.pendingReads.push_back({command.seqnum, command.length});
  completeReads(endpoint);
  return true;
}

void Device::handleUnlink(Connection* connection, uint32_t seqnum, uint32_t unlinkSeqnum) {
  std::lock_guard hold(lock_);
  if (bound_ != connection) return;
  int32_t status = 0;  // already answered
  auto carried = std::find_if(onTheBus_.begin(), onTheBus_.end(),
                              [&](const BusTransfer& t) { return t.seqnum == unlinkSeqnum; });
  if (carried != onTheBus_.end()) {
    // A read's bytes go to the endpoint's next read; the bus time is spent all the same.
    uint8_t endpoint = carried->endpoint;
    Endpoint& e = endpoints_[endpoint];
    e.inClaimed -= std::min<size_t>(e.inClaimed, carried->inBytes);
    onTheBus_.erase(carried);
    status = usbip::STATUS_CONNRESET;
    completeReads(endpoint);
  }
  for (Endpoint& e : endpoints_) {
    if (status != 0) break;
    auto found = std::find_if(e.pendingReads.begin(), e.pendingReads.end(),
                              [&](const PendingRead& r) { return r.seqnum == unlinkSeqnum; });
    if (found != e.pendingReads.end()) {
      e.pendingReads.erase(found);
      status = usbip::STATUS_CONNRESET;
      break;
    }
    auto write = std::find_if(e.held.begin(), e.held.end(),
                              [&](const SubmitCommand& c) { return c.seqnum == unlinkSeqnum; });
    if (write != e.held.end()) {
      e.held.erase(write);
      status = usbip::STATUS_CONNRESET;
      break;
    }
  }
  usbip::CommandHeader header;
  header.command = usbip::RET_UNLINK;
  header.seqnum = seqnum;
  header.word[usbip::UNLINK_STATUS] = static_cast<uint32_t>(status);
  uint8_t message[usbip::COMMAND_HEADER_SIZE];
  usbip::putCommandHeader(message, header);
  if (!sockets::sendAll(bound_->fd, message, sizeof message)) dropBoundConnection();
  changed_.notify_all();
}

VirtualBoard::~VirtualBoard() {
  stop();
}

Device& VirtualBoard::addDevice(DeviceIdentity identity) {
  std::lock_guard hold(lock_);
  auto devnum = static_cast<uint32_t>(devices_.size() + 1);
  devices_.push_back(std::make_unique<Device>(std::move(identity), 1, devnum));
  return *devices_.back();
}

Device& VirtualBoard::device(size_t index) {
  std::lock_guard hold(lock_);
  return *devices_.at(index);
}

bool VirtualBoard::start(const std::string& host, uint16_t port) {
  sockets::Socket listening = sockets::listenOn(host, port, &port_);
  if (listening == sockets::NO_SOCKET) return false;
  listenFd_ = static_cast<int>(listening);
  acceptor_ = std::thread([this] { acceptConnections(); });
  return true;
}

void VirtualBoard::stop() {
  stopping_ = true;
  if (listenFd_ >= 0) {
    // Wakes the accept call; the descriptor is closed once nothing waits on it.
    sockets::shutdownSocket(listenFd_);
    if (acceptor_.joinable()) acceptor_.join();
    sockets::closeSocket(listenFd_);
    listenFd_ = -1;
  }
  std::list<ConnectionThread> ending;
  {
    std::lock_guard hold(lock_);
    for (ConnectionThread& c : connections_) sockets::shutdownSocket(c.connection.fd);
    ending.splice(ending.end(), connections_);
  }
  for (ConnectionThread& c : ending) c.thread.join();
}

void VirtualBoard::reapFinished() {
  std::list<ConnectionThread> finished;
  {
    std::lock_guard hold(lock_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  for (ConnectionThread& c : finished) c.thread.join();
}

void VirtualBoard::acceptConnections() {
  while (!stopping_) {
    sockets::Socket accepted = sockets::acceptConnection(listenFd_);
    if (accepted == sockets::NO_SOCKET) return;
    auto fd = static_cast<int>(accepted);
    sockets::setNoDelay(fd);
    serve(fd);
  }
}

void VirtualBoard::serve(int fd) {
  reapFinished();
  std::lock_guard hold(lock_);
  if (stopping_) {
    sockets::closeSocket(fd);
    return;
  }
  ConnectionThread& entry = connections_.emplace_back();
  entry.connection.fd = fd;
  entry.thread = std::thread([this, &entry] { serveConnection(&entry); });
}

Device* VirtualBoard::findDevice(const std::string& busid) {
  std::lock_guard hold(lock_);
  for (auto& device : devices_) {
    if (device->busid() == busid) return device.get();
  }
  return nullptr;
}

void VirtualBoard::serveConnection(ConnectionThread* entry) {
  int fd = entry->connection.fd;
  uint8_t head[usbip::OP_HEADER_SIZE];
  if (sockets::receiveAll(fd, head, sizeof head)) {
    usbip::OpHeader op = usbip::getOpHeader(head);
    if (op.code == usbip::OP_REQ_DEVLIST) answerDeviceList(fd);
    if (op.code == usbip::OP_REQ_IMPORT) answerImport(fd, entry);
  }
  sockets::closeSocket(fd);
  entry->done = true;
}

void VirtualBoard::answerDeviceList(int fd) {
  std::vector<Device*> listed;
  {
    std::lock_guard hold(lock_);
    for (auto& device : devices_) listed.push_back(device.get());
  }
  // As the kernel's usbipd does, a device that a host holds imported is left out: it is
  // not there to be imported again.
  std::erase_if(listed, [](Device* d) { return !d->plugged() || d->imported(); });
  Bytes reply(usbip::OP_HEADER_SIZE + 4);
  usbip::putOpHeader(reply.data(), {usbip::PROTOCOL_VERSION, usbip::OP_REP_DEVLIST, 0});
  putBe32(&reply[usbip::OP_HEADER_SIZE], static_cast<uint32_t>(listed.size()));
  for (Device* device : listed) {
    size_t at = reply.size();
    reply.resize(at + usbip::DEVICE_RECORD_SIZE + usbip::INTERFACE_RECORD_SIZE);
    usbip::putDeviceRecord(&reply[at], deviceRecord(*device));
    reply[at + usbip::DEVICE_RECORD_SIZE] = VENDOR_CLASS;
  }
  sockets::sendAll(fd, reply.data(), reply.size());
}

void VirtualBoard::answerImport(int fd, ConnectionThread* entry) {
  uint8_t busidField[usbip::BUSID_SIZE];
  if (!sockets::receiveAll(fd, busidField, sizeof busidField)) return;
  Device* device = findDevice(usbip::getText(busidField, sizeof busidField));
  Connection* connection = &entry->connection;
  uint8_t reply[usbip::OP_HEADER_SIZE + usbip::DEVICE_RECORD_SIZE] = {};
  if (device == nullptr || !device->bind(connection, IMPORT_RELEASE_WAIT)) {
    usbip::putOpHeader(reply,
                       {usbip::PROTOCOL_VERSION, usbip::OP_REP_IMPORT, usbip::OP_STATUS_FAILED});
    sockets::sendAll(fd, reply, usbip::OP_HEADER_SIZE);
    return;
  }
  // Sent before this thread reads a command, so that nothing else is on the wire yet.
  usbip::putOpHeader(reply, {usbip::PROTOCOL_VERSION, usbip::OP_REP_IMPORT, usbip::OP_STATUS_OK});
  usbip::putDeviceRecord(reply + usbip::OP_HEADER_SIZE, deviceRecord(*device));
  bool serving = sockets::sendAll(fd, reply, sizeof reply);
  sockets::StreamReader stream(fd);
  while (serving && !stopping_) {
    uint8_t raw[usbip::COMMAND_HEADER_SIZE];
    if (!stream.read(raw, sizeof raw)) break;
    usbip::CommandHeader header = usbip::getCommandHeader(raw);
    if (header.command == usbip::CMD_UNLINK) {
      device->batchReplies(connection, stream.buffered() >= usbip::COMMAND_HEADER_SIZE);
      device->handleUnlink(connection, header.seqnum, header.word[usbip::UNLINK_SEQNUM]);
      continue;
    }
    if (header.command != usbip::CMD_SUBMIT) break;
    SubmitCommand command;
    command.seqnum = header.seqnum;
    command.direction = header.direction;
    command.ep = header.ep;
    command.length = header.word[usbip::SUBMIT_BUFFER_LENGTH];
    command.setup = header.setup;
    uint32_t packets = header.word[usbip::SUBMIT_PACKET_COUNT];
    // No endpoint here is isochronous, and lengths are bounded before anything is read.
    if ((packets != 0 && packets != 0xffffffffu) || command.length > usbip::TRANSFER_LIMIT) break;
    if (command.direction == usbip::DIR_OUT) {
      command.data.resize(command.length);
      if (!stream.read(command.data.data(), command.data.size())) break;
    }
    device->batchReplies(connection, stream.buffered() >= usbip::COMMAND_HEADER_SIZE);
    serving = device->handleSubmit(connection, command);
  }
  device->unbind(connection);
}

}  // namespace vboard

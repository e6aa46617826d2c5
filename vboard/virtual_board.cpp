/*
 * Runs the USB/IP server. The accept thread passes each socket to serve, which starts a thread
 * that reads one operation header and answers with the device list or an import. After a
 * successful import the same thread feeds the host's submit and unlink commands to the bound
 * Device until the connection ends. The threads' entries are kept in connections_ under lock_: a
 * thread marks its entry done as it ends, and a later serve or stop joins it.
 */
#include "vboard/virtual_board.h"

#include <algorithm>
#include <vector>

#include "common/wire.h"
#include "contracts/usbip_wire.h"
#include "sockets/socket_io.h"
#include "vboard/descriptors.h"

namespace vboard {

namespace {

// How long an import waits for the host's previous connection to the device to go.
constexpr milliseconds IMPORT_RELEASE_WAIT{2000};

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

// A std::thread that is still joinable when destroyed terminates the program, so the threads are
// joined first.
VirtualBoard::~VirtualBoard() {
  stop();
}

Device& VirtualBoard::addDevice(DeviceIdentity identity) {
  MutexLock hold(lock_);
  // Numbers start at 1 and stay unique because devices are never removed.
  auto devnum = static_cast<uint32_t>(devices_.size() + 1);
  devices_.push_back(std::make_unique<Device>(std::move(identity), 1, devnum));
  return *devices_.back();
}

Device& VirtualBoard::device(size_t index) {
  MutexLock hold(lock_);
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
  // Set before lock_ is taken: a serve that gets the lock after the list is emptied sees it and
  // starts no thread that would be left unjoined.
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
    MutexLock hold(lock_);
    for (ConnectionThread& c : connections_) sockets::shutdownSocket(c.connection.fd);
    // Splicing moves the nodes without copying, so the entry pointers held by the threads stay
    // good. The joins come after the lock is released, since those threads may need lock_ in
    // findDevice.
    ending.splice(ending.end(), connections_);
  }
  for (ConnectionThread& c : ending) c.thread.join();
}

void VirtualBoard::reapFinished() {
  std::list<ConnectionThread> finished;
  {
    MutexLock hold(lock_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      // Taken before the splice, which moves the node to the other list, where its iterator would
      // go on.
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
  // Called before lock_ is taken, as it takes the same lock itself.
  reapFinished();
  MutexLock hold(lock_);
  if (stopping_) {
    sockets::closeSocket(fd);
    return;
  }
  ConnectionThread& entry = connections_.emplace_back();
  entry.connection.fd = fd;
  // The list keeps the entry's address fixed, so the thread can hold it. The lock is held until
  // the thread is stored, so reapFinished and stop cannot see an entry without one.
  entry.thread = std::thread([this, &entry] { serveConnection(&entry); });
}

Device* VirtualBoard::findDevice(const std::string& busid) {
  MutexLock hold(lock_);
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
  // Set last, so that reapFinished joins a thread that has nothing left to do.
  entry->done = true;
}

void VirtualBoard::answerDeviceList(int fd) {
  std::vector<Device*> listed;
  {
    MutexLock hold(lock_);
    // Pointers are gathered under lock_, and the devices are asked about their state only after
    // its release.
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
  // On failure the header goes out alone, without a device record, and no unbind follows because
  // nothing was bound.
  if (device == nullptr || !device->bind(connection, IMPORT_RELEASE_WAIT)) {
    usbip::putOpHeader(reply,
                       {usbip::PROTOCOL_VERSION, usbip::OP_REP_IMPORT, usbip::OP_STATUS_FAILED});
    sockets::sendAll(fd, reply, usbip::OP_HEADER_SIZE);
    return;
  }
  // Sent before this thread reads a command, so that nothing else is on the wire yet.
  usbip::putOpHeader(reply, {usbip::PROTOCOL_VERSION, usbip::OP_REP_IMPORT, usbip::OP_STATUS_OK});
  usbip::putDeviceRecord(reply + usbip::OP_HEADER_SIZE, deviceRecord(*device));
  if (sockets::sendAll(fd, reply, sizeof reply)) serveCommands(fd, device, connection);
  // Reached even when the reply could not be sent, so a successful bind is undone either way.
  device->unbind(connection);
}

void VirtualBoard::serveCommands(int fd, Device* device, Connection* connection) {
  sockets::StreamReader stream(fd);
  bool serving = true;
  while (serving && !stopping_) {
    uint8_t raw[usbip::COMMAND_HEADER_SIZE];
    if (!stream.read(raw, sizeof raw)) break;
    usbip::CommandHeader header = usbip::getCommandHeader(raw);
    // Replies wait while more commands are already taken in, and go out together.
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
    // A transfer that is not isochronous may come with either 0 or 0xffffffff here.
    uint32_t packets = header.word[usbip::SUBMIT_PACKET_COUNT];
    // No endpoint here is isochronous, and lengths are bounded before anything is read.
    if ((packets != 0 && packets != 0xffffffffu) || command.length > usbip::TRANSFER_LIMIT) break;
    // An OUT command's data follows its header, so it must be read before the next header; an IN
    // command brings only a length.
    if (command.direction == usbip::DIR_OUT) {
      command.data.resize(command.length);
      if (!stream.read(command.data.data(), command.data.size())) break;
    }
    // Decided after the data is read, so that the buffered bytes counted belong to the next
    // command.
    device->batchReplies(connection, stream.buffered() >= usbip::COMMAND_HEADER_SIZE);
    serving = device->handleSubmit(connection, command);
  }
}

}  // namespace vboard

#include "tests/support/fake_board.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/shared_state.h"
#include "link/driver_table.h"
#include "link/pipes.h"

namespace fake {

namespace {

std::unique_ptr<FakeBoard> board;

uint32_t fakeVersion() {
  return 0x01000000;
}
uint32_t fakeDeviceCount(const char*) {
  return board->deviceCount();
}
MPUSB_HANDLE fakeOpen(uint32_t instance, const char*, const char* pipe, uint32_t direction,
                      uint32_t) {
  return board->open(instance, pipe, direction);
}
uint32_t fakeRead(MPUSB_HANDLE handle, void* buffer, uint32_t length, uint32_t* transferred,
                  uint32_t) {
  return board->read(handle, buffer, length, transferred);
}
uint32_t fakeWrite(MPUSB_HANDLE handle, const void* buffer, uint32_t length, uint32_t* transferred,
                   uint32_t) {
  uint32_t result = board->write(handle, buffer, length);
  if (transferred != nullptr) *transferred = result != 0 ? length : 0;
  return result;
}
uint32_t fakeSetConfiguration(MPUSB_HANDLE, uint16_t) {
  return 1;
}
uint32_t fakeStringDescriptor(MPUSB_HANDLE handle, uint8_t index, uint16_t, void* buffer,
                              uint32_t size, uint32_t* length) {
  return board->stringDescriptor(handle, index, buffer, size, length);
}
uint32_t fakeConfigurationDescriptor(MPUSB_HANDLE, uint8_t, void*, uint32_t, uint32_t* length) {
  *length = 0;
  return 0;
}
uint32_t fakeDeviceDescriptor(MPUSB_HANDLE, void*, uint32_t, uint32_t* length) {
  *length = 0;
  return 0;
}
uint32_t fakeClose(MPUSB_HANDLE handle) {
  return board->close(handle);
}

}  // namespace

FakeBoard& installFakeBoard() {
  board = std::make_unique<FakeBoard>();
  usbDriver = DriverTable{fakeVersion,
                          fakeDeviceCount,
                          fakeOpen,
                          fakeWrite,
                          fakeRead,
                          fakeRead,
                          fakeSetConfiguration,
                          fakeStringDescriptor,
                          fakeConfigurationDescriptor,
                          fakeDeviceDescriptor,
                          fakeClose};
  return *board;
}

FakeBoard& installBoardWithOpenPipes() {
  FakeBoard& fresh = installFakeBoard();
  fresh.setDevices({{"QUAYLINK"}});
  fresh.failWhenIdle(true);
  cmdIn = usbDriver.MPUSBOpen(0, "", MPUSB_ENDPOINT1_PIPE, MP_READ, 0);
  cmdOut = usbDriver.MPUSBOpen(0, "", MPUSB_ENDPOINT1_PIPE, MP_WRITE, 0);
  bulkIn = usbDriver.MPUSBOpen(0, "", MPUSB_ENDPOINT2_PIPE, MP_READ, 0);
  bulkOut = usbDriver.MPUSBOpen(0, "", MPUSB_ENDPOINT2_PIPE, MP_WRITE, 0);
  return fresh;
}

void FakeBoard::setDevices(std::vector<Device> devices, std::optional<uint32_t> reportedCount) {
  std::lock_guard hold(lock_);
  devices_ = std::move(devices);
  reportedCount_ = reportedCount;
}

void FakeBoard::failPipeOpen(int nth) {
  std::lock_guard hold(lock_);
  failingPipeOpen_ = nth;
}

void FakeBoard::queueRequest(const RequestPacket& packet, uint32_t transferLength) {
  std::lock_guard hold(lock_);
  reads_.push_back({Bytes(packet.bytes.begin(), packet.bytes.end()), transferLength, false, false});
  changed_.notify_all();
}

void FakeBoard::queueData(const Bytes& data) {
  std::lock_guard hold(lock_);
  reads_.push_back({data, static_cast<uint32_t>(data.size()), false, true});
  changed_.notify_all();
}

void FakeBoard::queueFailedRead() {
  std::lock_guard hold(lock_);
  reads_.push_back({{}, 0, true, false});
  changed_.notify_all();
}

void FakeBoard::failWhenIdle(bool fail) {
  std::lock_guard hold(lock_);
  failWhenIdle_ = fail;
  changed_.notify_all();
}

bool FakeBoard::waitForWrites(Endpoint endpoint, size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock hold(lock_);
  return changed_.wait_for(hold, timeout, [&] { return writes_[endpoint].size() >= n; });
}

bool FakeBoard::waitUntilDrained(std::chrono::milliseconds timeout) {
  std::unique_lock hold(lock_);
  return changed_.wait_for(hold, timeout, [&] { return reads_.empty(); });
}

bool FakeBoard::waitForReadAttempts(unsigned n, std::chrono::milliseconds timeout) {
  std::unique_lock hold(lock_);
  return changed_.wait_for(hold, timeout, [&] { return readAttempts_ >= n; });
}

std::vector<Bytes> FakeBoard::writes(Endpoint endpoint) {
  std::lock_guard hold(lock_);
  return writes_[endpoint];
}

std::vector<std::chrono::steady_clock::time_point> FakeBoard::writeTimes(Endpoint endpoint) {
  std::lock_guard hold(lock_);
  return writeTimes_[endpoint];
}

std::vector<std::chrono::steady_clock::time_point> FakeBoard::readTimes() {
  std::lock_guard hold(lock_);
  return readTimes_;
}

Bytes FakeBoard::writtenBytes(Endpoint endpoint) {
  std::lock_guard hold(lock_);
  Bytes all;
  for (const Bytes& write : writes_[endpoint]) all.insert(all.end(), write.begin(), write.end());
  return all;
}

std::vector<OpenCall> FakeBoard::opens() {
  std::lock_guard hold(lock_);
  return opens_;
}

unsigned FakeBoard::probeOpenAttempts() {
  std::lock_guard hold(lock_);
  return probeOpenAttempts_;
}

unsigned FakeBoard::readAttempts() {
  std::lock_guard hold(lock_);
  return readAttempts_;
}

unsigned FakeBoard::closes() {
  std::lock_guard hold(lock_);
  return closes_;
}

unsigned FakeBoard::openHandles() {
  std::lock_guard hold(lock_);
  return static_cast<unsigned>(
      std::count_if(handles_.begin(), handles_.end(), [](auto& h) { return h.second.open; }));
}

unsigned FakeBoard::staleWrites() {
  std::lock_guard hold(lock_);
  return staleWrites_;
}

uint32_t FakeBoard::deviceCount() {
  std::lock_guard hold(lock_);
  return reportedCount_.value_or(static_cast<uint32_t>(devices_.size()));
}

MPUSB_HANDLE FakeBoard::open(uint32_t instance, const char* pipe, uint32_t direction) {
  std::lock_guard hold(lock_);
  opens_.push_back({instance, pipe != nullptr ? pipe : "", direction});
  if (pipe == nullptr) {
    ++probeOpenAttempts_;
    if (instance >= devices_.size() || !devices_[instance].openable) {
      return MPUSB_INVALID_HANDLE_VALUE;
    }
  } else if (failingPipeOpen_ == pipeOpens_++ || instance >= devices_.size()) {
    return MPUSB_INVALID_HANDLE_VALUE;
  }
  Endpoint endpoint = Endpoint::Device;
  if (pipe != nullptr) {
    bool ep1 = std::strcmp(pipe, MPUSB_ENDPOINT1_PIPE) == 0;
    bool ep2 = std::strcmp(pipe, MPUSB_ENDPOINT2_PIPE) == 0;
    if (!ep1 && !ep2) return MPUSB_INVALID_HANDLE_VALUE;
    bool in = direction == MP_READ;
    endpoint =
        ep1 ? (in ? Endpoint::Ep1In : Endpoint::Ep1Out) : (in ? Endpoint::Ep2In : Endpoint::Ep2Out);
  }
  uintptr_t id = nextHandle_++;
  handles_[id] = {instance, endpoint, true};
  return reinterpret_cast<MPUSB_HANDLE>(id);
}

uint32_t FakeBoard::read(MPUSB_HANDLE handle, void* buffer, uint32_t length,
                         uint32_t* transferred) {
  std::unique_lock hold(lock_);
  ++readAttempts_;
  readTimes_.push_back(std::chrono::steady_clock::now());
  changed_.notify_all();
  auto found = handles_.find(reinterpret_cast<uintptr_t>(handle));
  if (found == handles_.end() || !found->second.open || found->second.endpoint != Endpoint::Ep1In) {
    return 0;
  }
  bool ready =
      changed_.wait_for(hold, idleReadTimeout, [&] { return !reads_.empty() || failWhenIdle_; });
  if (!ready || reads_.empty()) return 0;
  QueuedRead& front = reads_.front();
  uint32_t count =
      std::min({length, front.transferLength, static_cast<uint32_t>(front.bytes.size())});
  if (front.fail) {
    count = 0;
  } else {
    std::memcpy(buffer, front.bytes.data(), count);
  }
  bool failed = front.fail;
  if (front.stream && count < front.bytes.size()) {
    front.bytes.erase(front.bytes.begin(), front.bytes.begin() + count);
    front.transferLength -= count;
  } else {
    reads_.pop_front();
  }
  changed_.notify_all();
  if (failed) return 0;
  if (transferred != nullptr) *transferred = count;
  return 1;
}

uint32_t FakeBoard::write(MPUSB_HANDLE handle, const void* buffer, uint32_t length) {
  Endpoint endpoint;
  {
    std::lock_guard hold(lock_);
    auto found = handles_.find(reinterpret_cast<uintptr_t>(handle));
    if (found == handles_.end() || !found->second.open) {
      ++staleWrites_;
      return 0;
    }
    endpoint = found->second.endpoint;
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    writes_[endpoint].emplace_back(bytes, bytes + length);
    writeTimes_[endpoint].push_back(std::chrono::steady_clock::now());
    changed_.notify_all();
  }
  if (afterWrite) afterWrite(endpoint);
  return 1;
}

uint32_t FakeBoard::stringDescriptor(MPUSB_HANDLE handle, uint8_t index, void* buffer,
                                     uint32_t size, uint32_t* length) {
  std::lock_guard hold(lock_);
  auto found = handles_.find(reinterpret_cast<uintptr_t>(handle));
  if (found == handles_.end() || index != 2) return 0;
  const Device& device = devices_[found->second.instance];
  Bytes descriptor{0, 3};
  for (char c : device.product) {
    descriptor.push_back(static_cast<uint8_t>(c));
    descriptor.push_back(0);
  }
  descriptor[0] = static_cast<uint8_t>(descriptor.size());
  if (device.descriptor) descriptor = *device.descriptor;
  uint32_t copied = std::min(size, static_cast<uint32_t>(descriptor.size()));
  std::memcpy(buffer, descriptor.data(), copied);
  *length = device.reportedLength.value_or(copied);
  return 1;
}

uint32_t FakeBoard::close(MPUSB_HANDLE handle) {
  std::lock_guard hold(lock_);
  ++closes_;
  auto found = handles_.find(reinterpret_cast<uintptr_t>(handle));
  if (found == handles_.end() || !found->second.open) return 0;
  found->second.open = false;
  // A closed pipe's waiting read gives up, as a real driver's does.
  changed_.notify_all();
  return 1;
}

}  // namespace fake

// The driver library over libusb-1.0, for boards plugged into this machine: its entry
// points. The devices and handles are in device_table.h, finding the boards in
// device_search.h; each pipe handle has its own queue of transfers (pipe_transfers.h).
#include <libusb.h>

#include <cstdio>
#include <cstdlib>

#include "common/wire.h"
#include "contracts/mpusbapi.h"
#include "drivers/common/device_selector.h"
#include "drivers/common/driver_vocabulary.h"
#include "drivers/common/scan_note.h"
#include "drivers/common/usb_trace.h"
#include "drivers/libusb/board_report.h"
#include "drivers/libusb/board_watch.h"
#include "drivers/libusb/device_search.h"
#include "drivers/libusb/device_table.h"
#include "drivers/libusb/pipe_transfers.h"
#include "drivers/libusb/transfer_trace.h"

using namespace libusbdriver;

namespace {

constexpr uint32_t DRIVER_VERSION = 0x01000000;

// A call on a device: its handle stays open until the call ends, even if closed meanwhile.
struct DeviceUse {
  libusb_device_handle* handle = nullptr;
  size_t device = DEVICE_SLOTS;
  size_t slot = HANDLE_SLOTS;
  uint8_t endpoint = 0;

  explicit DeviceUse(MPUSB_HANDLE mpusbHandle) {
    MutexLock hold(tableLock);
    slot = decodeHandle(mpusbHandle);
    if (slot == HANDLE_SLOTS) return;
    device = handles[slot].device;
    endpoint = handles[slot].endpoint;
    handle = devices[device].handle;
    ++devices[device].users;
  }
  ~DeviceUse() {
    if (handle == nullptr) return;
    MutexLock hold(tableLock);
    releaseDevice(device);
  }
  DeviceUse(const DeviceUse&) = delete;
  DeviceUse& operator=(const DeviceUse&) = delete;
};

// A bulk or interrupt transfer on a pipe handle. A bulk write that waits without limit is
// queued and reported done at once, as the board reads it when it is ready.
uint32_t transfer(MPUSB_HANDLE handle, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                  uint32_t timeoutMs, bool wantIn, bool interrupt) {
  if (transferred != nullptr) *transferred = 0;
  DeviceUse use(handle);
  if (use.handle == nullptr || use.endpoint == 0 || ((use.endpoint & 0x80) != 0) != wantIn ||
      length > static_cast<uint32_t>(INT32_MAX) || (buffer == nullptr && length != 0)) {
    return 0;
  }
  if (!wantIn && !interrupt && timeoutMs == drivervocabulary::WAIT_WITHOUT_LIMIT &&
      length <= pipes::MERGE_BYTES) {
    bool queued = pipes::writeQueued(use.slot, buffer, length);
    if (queued && transferred != nullptr) *transferred = length;
    return queued ? 1 : 0;
  }
  int done = pipes::transferWaited(use.slot, buffer, length, timeoutMs, interrupt);
  if (done < 0) return 0;
  if (transferred != nullptr) *transferred = static_cast<uint32_t>(done);
  return 1;
}

uint32_t descriptor(MPUSB_HANDLE handle, uint8_t type, uint8_t index, uint16_t language,
                    void* buffer, uint32_t size, uint32_t* length) {
  if (length != nullptr) *length = 0;
  DeviceUse use(handle);
  if (use.handle == nullptr || buffer == nullptr || size == 0) return 0;
  auto value = static_cast<uint16_t>(type << 8 | index);
  auto wanted = static_cast<uint16_t>(size > 0xFFFF ? 0xFFFF : size);
  auto* bytes = static_cast<unsigned char*>(buffer);
  int result =
      libusb_control_transfer(use.handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR, value,
                              language, bytes, wanted, drivervocabulary::CONTROL_TIMEOUT_MS);
  uint8_t setup[8] = {LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR};
  putLe16(setup + 2, value);
  putLe16(setup + 4, language);
  putLe16(setup + 6, wanted);
  traceControl(use.handle, setup, bytes, result);
  if (result < 0) return 0;
  if (length != nullptr) *length = static_cast<uint32_t>(result);
  return 1;
}

// With MPUSBAPI_STATS set, the process tells at its end how deep the write queues went.
struct StatsAtExit {
  ~StatsAtExit() {
    if (std::getenv("MPUSBAPI_STATS") == nullptr) return;
    std::fprintf(stderr, "mpusbapi: at most %u transfers in flight on one pipe\n",
                 pipes::mostInFlight());
  }
} statsAtExit;

}  // namespace

extern "C" {

uint32_t _MPUSBGetDLLVersion(void) {
  return DRIVER_VERSION;
}

uint32_t _MPUSBGetDeviceCount(const char* selectorText) {
  DeviceSelector selector;
  if (!parseDeviceSelector(selectorText, &selector)) return 0;
  MutexLock hold(tableLock);
  // A scan begins here: what its opens find out is told afresh.
  scannote::clear(scannote::Aspect::unusable);
  uint32_t count = 0;
  libusb_device** list = nullptr;
  findInstance(selector, UINT32_MAX, &count, &list);
  if (list != nullptr) libusb_free_device_list(list, 1);
  return count;
}

MPUSB_HANDLE _MPUSBOpen(uint32_t instance, const char* selectorText, const char* pipeName,
                        uint32_t direction, uint32_t) {
  DeviceSelector selector;
  if (!parseDeviceSelector(selectorText, &selector)) return MPUSB_INVALID_HANDLE_VALUE;
  uint8_t endpoint = 0;
  if (!drivervocabulary::openedEndpoint(pipeName, direction, &endpoint)) {
    return MPUSB_INVALID_HANDLE_VALUE;
  }
  MutexLock hold(tableLock);
  size_t slot = 0;
  while (slot < HANDLE_SLOTS && (handles[slot].open || handles[slot].closing)) ++slot;
  if (slot == HANDLE_SLOTS) return MPUSB_INVALID_HANDLE_VALUE;
  uint32_t count = 0;
  libusb_device** list = nullptr;
  libusb_device* found = findInstance(selector, instance, &count, &list);
  size_t device = found != nullptr ? openDevice(found) : DEVICE_SLOTS;
  if (list != nullptr) libusb_free_device_list(list, 1);
  if (device == DEVICE_SLOTS) return MPUSB_INVALID_HANDLE_VALUE;
  ++devices[device].users;
  if (endpoint != 0 && !claimInterface(devices[device])) {
    releaseDevice(device);
    return MPUSB_INVALID_HANDLE_VALUE;
  }
  HandleSlot& opened = handles[slot];
  opened.open = true;
  ++opened.generation;
  opened.device = device;
  opened.endpoint = endpoint;
  if (endpoint != 0) pipes::openPipe(slot, devices[device].handle, endpoint);
  return encodeHandle(slot);
}

uint32_t _MPUSBRead(MPUSB_HANDLE handle, void* buffer, uint32_t length, uint32_t* transferred,
                    uint32_t timeoutMs) {
  return transfer(handle, static_cast<uint8_t*>(buffer), length, transferred, timeoutMs, true,
                  false);
}

uint32_t _MPUSBWrite(MPUSB_HANDLE handle, const void* buffer, uint32_t length,
                     uint32_t* transferred, uint32_t timeoutMs) {
  // libusb takes a mutable buffer for both directions; an OUT transfer only reads it.
  return transfer(handle, static_cast<uint8_t*>(const_cast<void*>(buffer)), length, transferred,
                  timeoutMs, false, false);
}

uint32_t _MPUSBReadInt(MPUSB_HANDLE handle, void* buffer, uint32_t length, uint32_t* transferred,
                       uint32_t timeoutMs) {
  return transfer(handle, static_cast<uint8_t*>(buffer), length, transferred, timeoutMs, true,
                  true);
}

uint32_t _MPUSBGetStringDescriptor(MPUSB_HANDLE handle, uint8_t index, uint16_t languageId,
                                   void* buffer, uint32_t size, uint32_t* length) {
  return descriptor(handle, LIBUSB_DT_STRING, index, languageId, buffer, size, length);
}

uint32_t _MPUSBGetDeviceDescriptor(MPUSB_HANDLE handle, void* buffer, uint32_t size,
                                   uint32_t* length) {
  return descriptor(handle, LIBUSB_DT_DEVICE, 0, 0, buffer, size, length);
}

uint32_t _MPUSBGetConfigurationDescriptor(MPUSB_HANDLE handle, uint8_t index, void* buffer,
                                          uint32_t size, uint32_t* length) {
  return descriptor(handle, LIBUSB_DT_CONFIG, index, 0, buffer, size, length);
}

uint32_t _MPUSBSetConfiguration(MPUSB_HANDLE handle, uint16_t configuration) {
  DeviceUse use(handle);
  if (use.handle == nullptr) return 0;
  return libusb_set_configuration(use.handle, configuration) == 0 ? 1 : 0;
}

uint32_t _MPUSBClose(MPUSB_HANDLE handle) {
  size_t slot = HANDLE_SLOTS;
  bool pipe = false;
  {
    MutexLock hold(tableLock);
    slot = decodeHandle(handle);
    if (slot == HANDLE_SLOTS) return 0;
    handles[slot].open = false;
    handles[slot].closing = true;
    pipe = handles[slot].endpoint != 0;
  }
  // The pipe drains without the table's lock, so other handles go on meanwhile.
  if (pipe) pipes::closePipe(slot);
  {
    MutexLock hold(tableLock);
    handles[slot].closing = false;
    releaseDevice(handles[slot].device);
  }
  // A trace is complete up to every close, whatever becomes of the process.
  traceFlush();
  return 1;
}

uint32_t _MPUSBWaitForDeviceChange(uint32_t timeoutMs) {
  switch (boardwatch::waitForChange(timeoutMs)) {
    case boardwatch::Change::seen:
      return MPUSB_CHANGE_SEEN;
    case boardwatch::Change::timeout:
      return MPUSB_CHANGE_TIMEOUT;
    case boardwatch::Change::unwatched:
      break;
  }
  return MPUSB_CHANGE_UNWATCHED;
}

uint32_t _MPUSBListBoards(const char* selectorText, MPUSB_BOARD_RECORD* records,
                          uint32_t capacity) {
  DeviceSelector selector;
  if (!parseDeviceSelector(selectorText, &selector)) return 0;
  MutexLock hold(tableLock);
  return listDevices(selector, records, capacity);
}

uint32_t _MPUSBDescribeHandle(MPUSB_HANDLE handle, MPUSB_BOARD_RECORD* record) {
  if (record == nullptr) return 0;
  DeviceUse use(handle);
  if (use.handle == nullptr) return 0;
  *record = MPUSB_BOARD_RECORD{};
  libusb_device* device = libusb_get_device(use.handle);
  libusb_device_descriptor descriptor{};
  libusb_get_device_descriptor(device, &descriptor);
  record->vendorId = descriptor.idVendor;
  record->productId = descriptor.idProduct;
  if (!boardreport::portPath(device, record->place, sizeof record->place)) record->place[0] = '?';
  describeOpen(use.handle, record);
  return 1;
}

uint32_t _MPUSBGetScanNote(const char*, MPUSB_SCAN_NOTE* note) {
  if (note == nullptr) return 0;
  scannote::fill(note, "libusb", "");
  return 1;
}

}  // extern "C"

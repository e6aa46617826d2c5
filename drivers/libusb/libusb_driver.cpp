// The driver library over libusb-1.0, for boards plugged into this machine.
//
// Handles are slots of a fixed table with a generation in their value, so a stale or
// closed handle is refused. A device stays open while any of its handles is open or any
// call on it is under way: a close never frees what another thread is using. Each pipe
// handle has its own queue of transfers (pipe_transfers.h).
#include <libusb.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/wire.h"
#include "contracts/mpusbapi.h"
#include "drivers/common/device_choice.h"
#include "drivers/common/device_selector.h"
#include "drivers/common/scan_note.h"
#include "drivers/common/usb_trace.h"
#include "drivers/libusb/board_report.h"
#include "drivers/libusb/board_watch.h"
#include "drivers/libusb/pipe_transfers.h"
#include "drivers/libusb/transfer_trace.h"

namespace {

constexpr uint32_t DRIVER_VERSION = 0x01000000;
constexpr size_t DEVICE_SLOTS = 16;
constexpr size_t HANDLE_SLOTS = pipes::PIPE_SLOTS;
constexpr int BOARD_INTERFACE = 0;
constexpr size_t SERIAL_SIZE = 128;

struct OpenDevice {
  libusb_device_handle* handle = nullptr;
  uint8_t bus = 0;
  uint8_t address = 0;
  unsigned users = 0;  // open handles and calls under way
  bool interfaceClaimed = false;
};

struct HandleSlot {
  bool open = false;
  bool closing = false;  // closed, its pipe still draining: not yet free
  uint32_t generation = 0;
  size_t device = 0;
  uint8_t endpoint = 0;  // 0 for the device itself
};

std::mutex tableLock;
libusb_context* context = nullptr;
bool contextFailed = false;
std::array<OpenDevice, DEVICE_SLOTS> devices;
std::array<HandleSlot, HANDLE_SLOTS> handles;

bool anyDeviceOpen() {
  for (const OpenDevice& device : devices) {
    if (device.handle != nullptr) return true;
  }
  return false;
}

// The context, made afresh when boards may have come or gone and none is open, since
// without udevd an old context never sees a new board. Call with tableLock held.
libusb_context* usbContext() {
  if (context != nullptr && !anyDeviceOpen() && boardwatch::listIsStale()) {
    pipes::releaseTransfers();
    libusb_exit(context);
    context = nullptr;
    contextFailed = false;
  }
  if (context == nullptr && !contextFailed) contextFailed = libusb_init(&context) != 0;
  return context;
}

MPUSB_HANDLE encodeHandle(size_t slot) {
  uintptr_t value = (static_cast<uintptr_t>(handles[slot].generation) << 8 | slot) + 1;
  return reinterpret_cast<MPUSB_HANDLE>(value);
}

// The slot of a handle that is open, or HANDLE_SLOTS.
size_t decodeHandle(MPUSB_HANDLE handle) {
  uintptr_t value = reinterpret_cast<uintptr_t>(handle) - 1;
  size_t slot = value & 0xFF;
  if (handle == MPUSB_INVALID_HANDLE_VALUE || slot >= HANDLE_SLOTS || !handles[slot].open ||
      handles[slot].generation != static_cast<uint32_t>(value >> 8)) {
    return HANDLE_SLOTS;
  }
  return slot;
}

void releaseDevice(size_t device) {
  OpenDevice& open = devices[device];
  if (--open.users != 0) return;
  if (open.interfaceClaimed) libusb_release_interface(open.handle, BOARD_INTERFACE);
  libusb_close(open.handle);
  open = OpenDevice{};
  if (!anyDeviceOpen()) pipes::stopEvents(context);
}

// The board's serial number text, read through `handle`; false if it has none.
bool serialNumber(libusb_device_handle* handle, char* text, size_t size) {
  libusb_device_descriptor descriptor;
  if (libusb_get_device_descriptor(libusb_get_device(handle), &descriptor) != 0 ||
      descriptor.iSerialNumber == 0) {
    return false;
  }
  return libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber,
                                            reinterpret_cast<unsigned char*>(text),
                                            static_cast<int>(size)) > 0;
}

// The open handle of `device` in the table, or nullptr. Call with tableLock held.
libusb_device_handle* openHandleOf(libusb_device* device) {
  for (const OpenDevice& open : devices) {
    if (open.handle != nullptr && open.bus == libusb_get_bus_number(device) &&
        open.address == libusb_get_device_address(device)) {
      return open.handle;
    }
  }
  return nullptr;
}

// True when the device is the one that MPUSBAPI_DEVICE names. A serial number needs the
// device opened to be read. Call with tableLock held.
bool chosen(libusb_device* device, const DeviceChoice& choice) {
  std::array<char, SERIAL_SIZE> text{};
  switch (choice.kind) {
    case ChoiceKind::everyBoard:
      return true;
    case ChoiceKind::path:
      return boardreport::portPath(device, text.data(), text.size()) &&
             std::strcmp(text.data(), choice.value.data()) == 0;
    case ChoiceKind::serial: {
      if (libusb_device_handle* shared = openHandleOf(device)) {
        return serialNumber(shared, text.data(), text.size() - 1) &&
               std::strcmp(text.data(), choice.value.data()) == 0;
      }
      libusb_device_handle* handle = nullptr;
      int opened = libusb_open(device, &handle);
      if (opened != 0) {
        boardreport::reportUnusable(device, opened);
        return false;
      }
      bool same = serialNumber(handle, text.data(), text.size() - 1) &&
                  std::strcmp(text.data(), choice.value.data()) == 0;
      libusb_close(handle);
      return same;
    }
    case ChoiceKind::busid:
      return false;
  }
  return false;
}

bool choosesBy(ChoiceKind kind) {
  return kind != ChoiceKind::busid;
}
constexpr const char* CHOICE_FORMS = "serial=TEXT or path=BUS-PORTS";

bool answers(libusb_device* device, const DeviceSelector& selector) {
  libusb_device_descriptor descriptor;
  return libusb_get_device_descriptor(device, &descriptor) == 0 &&
         descriptor.idVendor == selector.vendorId && descriptor.idProduct == selector.productId;
}

// The list of every device on this machine's buses, or nullptr with the missing buses
// noted. Call with tableLock held.
libusb_device** deviceList() {
  libusb_context* usb = usbContext();
  libusb_device** list = nullptr;
  // Every bus shows at least its root hub: a list without a single device has no bus.
  ssize_t found = usb == nullptr ? -1 : libusb_get_device_list(usb, &list);
  if (found <= 0) {
    scannote::set(scannote::Aspect::bus, MPUSB_SCAN_NO_BUS,
                  "no USB buses: libusb sees no USB device, not even a hub (is /dev/bus/usb "
                  "there? a container needs the host's)");
  } else {
    scannote::clear(scannote::Aspect::bus);
  }
  if (found < 0) return nullptr;
  return list;
}

// The instance-th device (counted from 0) that answers to the selector and to
// MPUSBAPI_DEVICE; counts them all when instance is out of reach. Call with tableLock held.
libusb_device* findInstance(const DeviceSelector& selector, uint32_t instance, uint32_t* count,
                            libusb_device*** list) {
  *count = 0;
  *list = nullptr;
  DeviceChoice choice;
  if (!scannote::readChoice(&choice, choosesBy, CHOICE_FORMS)) return nullptr;
  *list = deviceList();
  if (*list == nullptr) return nullptr;
  libusb_device* found = nullptr;
  uint32_t seen = 0;
  for (libusb_device** entry = *list; *entry != nullptr; ++entry) {
    if (!answers(*entry, selector)) continue;
    ++seen;
    if (!chosen(*entry, choice)) continue;
    if (*count == instance) found = *entry;
    ++*count;
  }
  scannote::noteCount(choice, seen, *count);
  return found;
}

// The product and serial texts of an open device, where it has them.
void describeOpen(libusb_device_handle* handle, MPUSB_BOARD_RECORD* record) {
  libusb_device_descriptor descriptor;
  if (libusb_get_device_descriptor(libusb_get_device(handle), &descriptor) != 0) return;
  auto text = [handle](uint8_t index, char* field, size_t size) {
    if (index == 0 ||
        libusb_get_string_descriptor_ascii(handle, index, reinterpret_cast<unsigned char*>(field),
                                           static_cast<int>(size)) <= 0) {
      field[0] = '\0';
    }
  };
  text(descriptor.iProduct, record->product, sizeof record->product);
  text(descriptor.iSerialNumber, record->serial, sizeof record->serial);
}

void markUnusable(MPUSB_BOARD_RECORD* record, int error) {
  record->state = error == LIBUSB_ERROR_ACCESS ? MPUSB_BOARD_NO_PERMISSION
                  : error == LIBUSB_ERROR_BUSY ? MPUSB_BOARD_BUSY
                                               : MPUSB_BOARD_FAILED;
  const char* cause = boardreport::causeOf(error);
  std::snprintf(record->reason, sizeof record->reason, "%s",
                cause != nullptr ? cause : libusb_strerror(error));
}

// A device's record as far as it can be opened and claimed: its texts, or why not.
// Call with tableLock held.
void describeDevice(libusb_device* device, MPUSB_BOARD_RECORD* record) {
  libusb_device_descriptor descriptor{};
  libusb_get_device_descriptor(device, &descriptor);
  record->vendorId = descriptor.idVendor;
  record->productId = descriptor.idProduct;
  if (!boardreport::portPath(device, record->place, sizeof record->place)) record->place[0] = '?';
  if (libusb_device_handle* shared = openHandleOf(device)) {
    describeOpen(shared, record);
    return;
  }
  libusb_device_handle* handle = nullptr;
  int opened = libusb_open(device, &handle);
  if (opened != 0) {
    markUnusable(record, opened);
    return;
  }
  describeOpen(handle, record);
  // Claimed for a moment, without taking it from a kernel driver: busy if another has it.
  int claimed = libusb_claim_interface(handle, BOARD_INTERFACE);
  if (claimed == 0) {
    libusb_release_interface(handle, BOARD_INTERFACE);
  } else if (claimed == LIBUSB_ERROR_BUSY) {
    markUnusable(record, claimed);
  }
  libusb_close(handle);
}

// Whether the listed device is the one MPUSBAPI_DEVICE names, from its record.
bool recordChosen(const MPUSB_BOARD_RECORD& record, const DeviceChoice& choice) {
  switch (choice.kind) {
    case ChoiceKind::everyBoard:
      return true;
    case ChoiceKind::path:
      return std::strcmp(record.place, choice.value.data()) == 0;
    case ChoiceKind::serial:
      return std::strcmp(record.serial, choice.value.data()) == 0;
    case ChoiceKind::busid:
      return false;
  }
  return false;
}

void markNotChosen(MPUSB_BOARD_RECORD* record, bool choiceWorks) {
  record->instance = MPUSB_NOT_COUNTED;
  record->state = MPUSB_BOARD_NOT_CHOSEN;
  if (choiceWorks) {
    std::snprintf(record->reason, sizeof record->reason, "%s=%s names another board",
                  DEVICE_CHOICE_VARIABLE, std::getenv(DEVICE_CHOICE_VARIABLE));
    return;
  }
  MPUSB_SCAN_NOTE note;
  scannote::fill(&note, "", "");
  scannote::copyText(record->reason, note.text);
}

// Lists every device that answers to the selector into records. Call with tableLock held.
uint32_t listDevices(const DeviceSelector& selector, MPUSB_BOARD_RECORD* records,
                     uint32_t capacity) {
  DeviceChoice choice;
  bool choiceWorks = scannote::readChoice(&choice, choosesBy, CHOICE_FORMS);
  libusb_device** list = deviceList();
  if (list == nullptr) return 0;
  uint32_t seen = 0;
  uint32_t counted = 0;
  for (libusb_device** entry = list; *entry != nullptr; ++entry) {
    if (!answers(*entry, selector)) continue;
    MPUSB_BOARD_RECORD record{};
    describeDevice(*entry, &record);
    if (choiceWorks && recordChosen(record, choice)) {
      record.instance = counted++;
    } else {
      markNotChosen(&record, choiceWorks);
    }
    if (records != nullptr && seen < capacity) records[seen] = record;
    ++seen;
  }
  libusb_free_device_list(list, 1);
  return seen;
}

// Opens the device or shares the handle already open on it. Call with tableLock held.
size_t openDevice(libusb_device* device) {
  uint8_t bus = libusb_get_bus_number(device);
  uint8_t address = libusb_get_device_address(device);
  size_t free = DEVICE_SLOTS;
  for (size_t i = 0; i < DEVICE_SLOTS; ++i) {
    if (devices[i].handle != nullptr && devices[i].bus == bus && devices[i].address == address) {
      return i;
    }
    if (devices[i].handle == nullptr && free == DEVICE_SLOTS) free = i;
  }
  if (free == DEVICE_SLOTS) return DEVICE_SLOTS;
  libusb_device_handle* handle = nullptr;
  int opened = libusb_open(device, &handle);
  if (opened != 0) {
    boardreport::reportUnusable(device, opened);
    return DEVICE_SLOTS;
  }
  // Every transfer is completed by the event thread, which runs while a device is open.
  if (!anyDeviceOpen()) pipes::startEvents(context);
  devices[free] = OpenDevice{handle, bus, address, 0, false};
  traceEnumeration(handle);
  return free;
}

// Pipes need the board's interface; the kernel's own driver, if any, gives it up.
bool claimInterface(OpenDevice& device) {
  if (device.interfaceClaimed) return true;
  libusb_set_auto_detach_kernel_driver(device.handle, 1);
  int configuration = 0;
  if (libusb_get_configuration(device.handle, &configuration) == 0 && configuration == 0) {
    libusb_set_configuration(device.handle, 1);
  }
  int claimed = libusb_claim_interface(device.handle, BOARD_INTERFACE);
  if (claimed != 0) boardreport::reportUnusable(libusb_get_device(device.handle), claimed);
  device.interfaceClaimed = claimed == 0;
  return device.interfaceClaimed;
}

uint8_t pipeEndpoint(const char* pipeName, uint32_t direction) {
  uint8_t in = direction == MP_READ ? 0x80 : 0x00;
  if (std::strcmp(pipeName, MPUSB_ENDPOINT1_PIPE) == 0) return in | 1;
  if (std::strcmp(pipeName, MPUSB_ENDPOINT2_PIPE) == 0) return in | 2;
  return 0;
}

// A call on a device: its handle stays open until the call ends, even if closed meanwhile.
struct DeviceUse {
  libusb_device_handle* handle = nullptr;
  size_t device = DEVICE_SLOTS;
  size_t slot = HANDLE_SLOTS;
  uint8_t endpoint = 0;

  explicit DeviceUse(MPUSB_HANDLE mpusbHandle) {
    std::lock_guard hold(tableLock);
    slot = decodeHandle(mpusbHandle);
    if (slot == HANDLE_SLOTS) return;
    device = handles[slot].device;
    endpoint = handles[slot].endpoint;
    handle = devices[device].handle;
    ++devices[device].users;
  }
  ~DeviceUse() {
    if (handle == nullptr) return;
    std::lock_guard hold(tableLock);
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
  if (!wantIn && !interrupt && timeoutMs == MPUSB_INFINITE && length <= pipes::MERGE_BYTES) {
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
                              language, bytes, wanted, 1000);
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
  std::lock_guard hold(tableLock);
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
  if (pipeName != nullptr) {
    endpoint = pipeEndpoint(pipeName, direction);
    if (endpoint == 0) return MPUSB_INVALID_HANDLE_VALUE;
  }
  std::lock_guard hold(tableLock);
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
    std::lock_guard hold(tableLock);
    slot = decodeHandle(handle);
    if (slot == HANDLE_SLOTS) return 0;
    handles[slot].open = false;
    handles[slot].closing = true;
    pipe = handles[slot].endpoint != 0;
  }
  // The pipe drains without the table's lock, so other handles go on meanwhile.
  if (pipe) pipes::closePipe(slot);
  {
    std::lock_guard hold(tableLock);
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
  std::lock_guard hold(tableLock);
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

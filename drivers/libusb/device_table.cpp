#include "drivers/libusb/device_table.h"

#include "drivers/common/driver_vocabulary.h"
#include "drivers/libusb/board_report.h"
#include "drivers/libusb/board_watch.h"
#include "drivers/libusb/transfer_trace.h"

namespace libusbdriver {

Mutex tableLock;
libusb_context* context = nullptr;
bool contextFailed = false;
std::array<OpenDevice, DEVICE_SLOTS> devices;
std::array<HandleSlot, HANDLE_SLOTS> handles;

bool anyDeviceOpen() REQUIRES(tableLock) {
  for (const OpenDevice& device : devices) {
    if (device.handle != nullptr) return true;
  }
  return false;
}

// The context, made afresh when boards may have come or gone and none is open, since
// without udevd an old context never sees a new board.
libusb_context* usbContext() REQUIRES(tableLock) {
  if (context != nullptr && !anyDeviceOpen() && boardwatch::listIsStale()) {
    pipes::releaseTransfers();
    libusb_exit(context);
    context = nullptr;
    contextFailed = false;
  }
  if (context == nullptr && !contextFailed) contextFailed = libusb_init(&context) != 0;
  return context;
}

MPUSB_HANDLE encodeHandle(size_t slot) REQUIRES(tableLock) {
  return reinterpret_cast<MPUSB_HANDLE>(
      drivervocabulary::encodeHandle(slot, handles[slot].generation));
}

// The slot of a handle that is open, or HANDLE_SLOTS.
size_t decodeHandle(MPUSB_HANDLE handle) REQUIRES(tableLock) {
  auto value = reinterpret_cast<uintptr_t>(handle);
  size_t slot = drivervocabulary::handleSlot(value);
  if (slot >= HANDLE_SLOTS || !handles[slot].open ||
      drivervocabulary::encodeHandle(slot, handles[slot].generation) != value) {
    return HANDLE_SLOTS;
  }
  return slot;
}

void releaseDevice(size_t device) REQUIRES(tableLock) {
  OpenDevice& open = devices[device];
  if (--open.users != 0) return;
  if (open.interfaceClaimed) libusb_release_interface(open.handle, BOARD_INTERFACE);
  libusb_close(open.handle);
  open = OpenDevice{};
  if (!anyDeviceOpen()) pipes::stopEvents(context);
}

// The open handle of `device` in the table, or nullptr.
libusb_device_handle* openHandleOf(libusb_device* device) REQUIRES(tableLock) {
  for (const OpenDevice& open : devices) {
    if (open.handle != nullptr && open.bus == libusb_get_bus_number(device) &&
        open.address == libusb_get_device_address(device)) {
      return open.handle;
    }
  }
  return nullptr;
}

// True when the device is the one that MPUSBAPI_DEVICE names. A serial number needs the

// Opens the device or shares the handle already open on it.
size_t openDevice(libusb_device* device) REQUIRES(tableLock) {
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

}  // namespace libusbdriver

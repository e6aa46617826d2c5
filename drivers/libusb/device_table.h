// The libusb driver's table of open devices and of handles, and the one lock over both.
//
// Handles are slots of a fixed table with a generation in their value, so a stale or
// closed handle is refused. A device stays open while any of its handles is open or any
// call on it is under way: a close never frees what another thread is using.
#pragma once

#include <libusb.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/thread_safety.h"
#include "drivers/libusb/pipe_transfers.h"
#include "contracts/mpusbapi.h"

namespace libusbdriver {

constexpr size_t DEVICE_SLOTS = 16;
constexpr size_t HANDLE_SLOTS = pipes::PIPE_SLOTS;
constexpr int BOARD_INTERFACE = 0;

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

// Guards the context and the two tables below. Lock order: tableLock first, then the
// pipes' locks (pipe_transfers.cpp: eventLock, then queueLock), the board watch's, the
// reports' and the scan note's, and the trace's last. A close drains its pipe with
// tableLock given up.
extern Mutex tableLock;
extern libusb_context* context GUARDED_BY(tableLock);
extern bool contextFailed GUARDED_BY(tableLock);
extern std::array<OpenDevice, DEVICE_SLOTS> devices GUARDED_BY(tableLock);
extern std::array<HandleSlot, HANDLE_SLOTS> handles GUARDED_BY(tableLock);

bool anyDeviceOpen() REQUIRES(tableLock);
// The context, made afresh when boards may have come or gone and none is open.
libusb_context* usbContext() REQUIRES(tableLock);
MPUSB_HANDLE encodeHandle(size_t slot) REQUIRES(tableLock);
// The slot of a handle that is open, or HANDLE_SLOTS.
size_t decodeHandle(MPUSB_HANDLE handle) REQUIRES(tableLock);
// Drops a use of the device; the last one closes it.
void releaseDevice(size_t device) REQUIRES(tableLock);
// The open handle of `device` in the table, or nullptr.
libusb_device_handle* openHandleOf(libusb_device* device) REQUIRES(tableLock);
// Opens the device or shares the handle already open on it; DEVICE_SLOTS on failure.
size_t openDevice(libusb_device* device) REQUIRES(tableLock);
// Pipes need the board's interface; the kernel's own driver, if any, gives it up.
bool claimInterface(OpenDevice& device) REQUIRES(tableLock);

}  // namespace libusbdriver

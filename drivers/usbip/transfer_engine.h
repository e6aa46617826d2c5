// Handles, imported connections and the transfers on them. A handle is a slot number and
// a generation, so that a stale or closed handle is recognised and refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contracts/usbip_wire.h"

namespace usbip {

constexpr size_t HANDLE_CAPACITY = 256;
// OUT packets of one handle on the wire at once: enough for the loopback to carry them in
// batches of many, and to keep a full-speed bus busy. Up to this much (256 KiB, about
// 215 ms of a full-speed bus) may be queued when a reset or unplug comes; the connection
// then ends, and with it everything queued on it.
constexpr unsigned WRITE_WINDOW = 4096;
// OUT submits of one handle on the wire at once: full packets share submits (up to 64 to
// a submit), so the window fits in far fewer; packets that the sender's timing keeps
// apart, and writes of other lengths, are held to this.
constexpr unsigned WRITE_TRANSFER_LIMIT = 256;
// How long a close waits for the handle's queued writes.
constexpr uint32_t CLOSE_DRAIN_MS = 5000;
// How long a timed-out transfer waits for the server to answer its unlink.
constexpr uint32_t UNLINK_ANSWER_MS = 2000;
constexpr uint32_t CONTROL_TIMEOUT_MS = 5000;
constexpr uint32_t WAIT_WITHOUT_LIMIT = 0xFFFFFFFFu;

using HandleValue = uintptr_t;
constexpr HandleValue NO_HANDLE = ~HandleValue{0};

// A device that this driver has imported and still holds, and its place in the list of
// matching devices when it was imported.
struct HeldImport {
  DeviceRecord device;
  size_t listedAt = 0;
};

// Opens a handle on the device: endpoint 0 for the device itself, or a bulk endpoint
// address (0x81 reads, 0x01 writes). Shares the device's imported connection with the
// device's other handles; a new import remembers `listedAt`. NO_HANDLE on failure.
HandleValue openHandle(const DeviceRecord& device, size_t listedAt, uint8_t endpointAddress);

// The imports this driver holds, ordered by their place in the list.
std::vector<HeldImport> heldImports();

// Imports of the current server that this driver ended within the last `age` and still
// remembers: a server notices
// the end in its own time, and may leave the device out of its list until then.
std::vector<HeldImport> endedImports(std::chrono::milliseconds age);
// Forgets an ended import of that bus id: the server lists the device again.
void forgetEndedImport(const std::string& busid);

// Bulk read; the byte count on success, nothing on failure.
std::optional<uint32_t> readBulk(HandleValue handle, void* buffer, uint32_t length,
                                 uint32_t timeoutMs);
// Bulk write: queued when the time-out is WAIT_WITHOUT_LIMIT, else completed within it.
bool writeBulk(HandleValue handle, const void* buffer, uint32_t length, uint32_t timeoutMs);
// A control transfer on endpoint 0 of the handle's device; the byte count on success.
std::optional<uint32_t> controlTransfer(HandleValue handle, const SetupPacket& setup, void* buffer);
// Waits for the handle's queued writes, then releases it; false for a stale handle.
bool closeHandle(HandleValue handle);

}  // namespace usbip

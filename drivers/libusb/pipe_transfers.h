// Transfers on the pipes of open devices, all completed by one event thread per context.
//
// A write that waits without limit is queued and the call returns at once; the pipe's
// next call reports a failure of any queued write. Consecutive writes of whole packets
// are merged into one bulk transfer, which the bus carries as the same packets. Every
// other transfer is submitted the same way and its caller waits for it, so that a close
// can end a read that would otherwise wait for good.
#pragma once

#include <libusb.h>

#include <cstddef>
#include <cstdint>

namespace pipes {

// Pipes that can be open at once: one per handle slot of the driver.
constexpr size_t PIPE_SLOTS = 64;
// Queued transfers of one pipe in flight at once: more than two full-speed frames.
constexpr unsigned WRITE_WINDOW = 64;
// Bytes of queued writes merged into one transfer at most.
constexpr size_t MERGE_BYTES = 4096;
// How long a close waits for the pipe's queued writes before it cancels them.
constexpr uint32_t CLOSE_DRAIN_MS = 5000;

// Starts the thread that completes every transfer of the context; false if it fails.
bool startEvents(libusb_context* context);
// Stops that thread; call once the context has no open device left.
void stopEvents(libusb_context* context);

// Frees every transfer, which keeps a reference to the last device it went to; call
// before the context ends, with no pipe open. The next transfers are allocated anew.
void releaseTransfers();

// Makes `pipe` a pipe of endpoint `endpoint` on the open device `handle`.
void openPipe(size_t pipe, libusb_device_handle* handle, uint8_t endpoint);
// Bulk (or interrupt) transfer on the pipe, waited for; the byte count, or -1 on failure
// (a time-out, the device gone, the pipe closed meanwhile, or a queued write that failed).
int transferWaited(size_t pipe, uint8_t* buffer, uint32_t length, uint32_t timeoutMs,
                   bool interrupt);
// Queues a bulk OUT write; false if it or an earlier queued write failed.
bool writeQueued(size_t pipe, const uint8_t* buffer, uint32_t length);
// Ends the pipe: its queued writes drain for up to CLOSE_DRAIN_MS, then are cancelled; a
// read under way ends with failure. Returns once nothing of the pipe is in flight.
void closePipe(size_t pipe);
// The largest number of transfers that were in flight on one pipe at once.
unsigned mostInFlight();

}  // namespace pipes

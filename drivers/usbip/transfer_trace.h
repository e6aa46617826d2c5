// What the USB/IP driver sends to and takes from a board, in the USB trace that
// MPUSBAPI_TRACE turns on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "contracts/usbip_wire.h"
#include "drivers/usbip/transfer_engine.h"

namespace usbip {

// When tracing, reads the device and configuration descriptors over the new import's first
// handle, as an enumeration does, so that the trace begins with what names the device.
void traceEnumeration(HandleValue handle);

// Records each CMD_SUBMIT of a batch of messages about to be sent to the device.
void traceSentBatch(const DeviceRecord& device, uint32_t devid, std::span<const uint8_t> batch);
// Records a transfer's answer: `status` as the server (or the lost connection) gave it,
// `actual` bytes carried, and for an IN transfer those bytes at `inData`.
void traceAnswered(const DeviceRecord& device, uint32_t devid, uint32_t seqnum,
                   uint8_t endpointAddress, bool in, int32_t status, uint32_t actual,
                   const uint8_t* inData);

}  // namespace usbip

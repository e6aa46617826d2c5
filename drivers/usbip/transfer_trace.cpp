/*
 * Turns USB/IP traffic into trace records: outgoing batches are parsed back into one submit record
 * per CMD_SUBMIT, and each answer becomes a completion record. The two are paired by an id built
 * from devid and seqnum, so both sides must be given the same devid. Enumeration writes no record
 * itself; it issues ordinary control transfers for their traffic. Every entry point returns at
 * once when tracing is off.
 */
#include "drivers/usbip/transfer_trace.h"

#include <algorithm>
#include <array>
#include <optional>

#include "common/wire.h"
#include "drivers/common/usb_trace.h"
#include "drivers/usbip/transfer_engine.h"

namespace usbip {

namespace {

uint8_t traceEndpoint(uint8_t number, bool in) {
  // The wire header keeps direction apart from the endpoint number, so they are joined here:
  // number 1 gives 0x81 for IN and 0x01 for OUT.
  return static_cast<uint8_t>((number & 0x0f) | (in ? 0x80 : 0));
}

TraceTransferType typeOf(uint8_t number) {
  return (number & 0x0f) == 0 ? TraceTransferType::Control : TraceTransferType::Bulk;
}

// One id per transfer of one connection, as usbmon has one per URB.
uint64_t traceId(uint32_t devid, uint32_t seqnum) {
  // Widened before the shift, which would otherwise lose devid: devid 0x00010002 with seqnum 5
  // gives 0x0001000200000005.
  return static_cast<uint64_t>(devid) << 32 | seqnum;
}

constexpr uint16_t DEVICE_DESCRIPTOR_SIZE = 18;
constexpr uint16_t CONFIGURATION_HEAD_SIZE = 9;
constexpr size_t CONFIGURATION_LIMIT = 1024;

std::optional<uint32_t> readDescriptor(HandleValue handle, uint8_t type, uint16_t length,
                                       uint8_t* buffer) {
  SetupPacket setup;
  setup.requestType = REQUEST_TYPE_DEVICE_TO_HOST;
  setup.request = REQUEST_GET_DESCRIPTOR;
  // The descriptor type goes in the high byte and index 0 in the low one, so type 2 gives 0x0200.
  setup.value = static_cast<uint16_t>(type << 8);
  setup.length = length;
  return controlTransfer(handle, setup, buffer);
}

}  // namespace

// Must be called without engine.lock held, because controlTransfer takes it.
void traceEnumeration(HandleValue handle) {
  if (!traceEnabled()) return;
  std::array<uint8_t, CONFIGURATION_LIMIT> buffer{};
  readDescriptor(handle, DESCRIPTOR_DEVICE, DEVICE_DESCRIPTOR_SIZE, buffer.data());
  std::optional<uint32_t> head =
      readDescriptor(handle, DESCRIPTOR_CONFIGURATION, CONFIGURATION_HEAD_SIZE, buffer.data());
  // The total length is in bytes 2 and 3, so a shorter answer cannot supply it.
  if (!head || *head < 4) return;
  // Capped at the buffer's size; a longer configuration is read only in part.
  uint16_t total = std::min<uint16_t>(getLe16(buffer.data() + 2), CONFIGURATION_LIMIT);
  if (total > CONFIGURATION_HEAD_SIZE) {
    readDescriptor(handle, DESCRIPTOR_CONFIGURATION, total, buffer.data());
  }
}

void traceSentBatch(const DeviceRecord& device, uint32_t devid, std::span<const uint8_t> batch) {
  if (!traceEnabled()) return;
  size_t at = 0;
  while (batch.size() - at >= COMMAND_HEADER_SIZE) {
    CommandHeader header = getCommandHeader(batch.data() + at);
    at += COMMAND_HEADER_SIZE;
    if (header.command != CMD_SUBMIT) continue;  // an unlink: its answer shows as a status
    bool in = header.direction == DIR_IN;
    uint32_t length = header.word[SUBMIT_BUFFER_LENGTH];
    // An IN submit states a length but carries no data, so the next header follows directly. OUT
    // data is cut to what the batch holds, which keeps the subspan and `at` within bounds.
    size_t outLength = in ? 0 : std::min<size_t>(length, batch.size() - at);
    auto ep = static_cast<uint8_t>(header.ep);
    TraceTransfer submit{traceId(devid, header.seqnum),
                         TraceEvent::Submit,
                         typeOf(ep),
                         traceEndpoint(ep, in),
                         static_cast<uint8_t>(device.devnum),
                         static_cast<uint16_t>(device.busnum),
                         TRACE_STATUS_IN_PROGRESS,
                         length,
                         typeOf(ep) == TraceTransferType::Control ? header.setup.data() : nullptr,
                         batch.subspan(at, outLength)};
    traceTransfer(submit);
    at += outLength;
  }
}

// An OUT answer still reports its `actual` count, but with an empty data span.
void traceAnswered(const DeviceRecord& device, uint32_t devid, uint32_t seqnum,
                   uint8_t endpointAddress, bool in, int32_t status, uint32_t actual,
                   const uint8_t* inData) {
  if (!traceEnabled()) return;
  TraceTransfer answer{traceId(devid, seqnum),
                       TraceEvent::Complete,
                       typeOf(endpointAddress),
                       traceEndpoint(endpointAddress, in),
                       static_cast<uint8_t>(device.devnum),
                       static_cast<uint16_t>(device.busnum),
                       status,
                       actual,
                       nullptr,
                       {in && actual > 0 ? inData : nullptr, in ? actual : 0}};
  traceTransfer(answer);
}

}  // namespace usbip

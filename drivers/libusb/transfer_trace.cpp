/*
 * Turns libusb transfers into records for the USB trace and passes them to traceTransfer. The pipe
 * code reports a transfer object before its submission, on a refusal and from its callback; a
 * control transfer made in one call is reported afterwards, as a submit and completion pair. Both
 * routes build on the same record helper, and an id taken from an address ties the records of one
 * transfer together. With tracing off, the trace functions return before they build a record or
 * read a descriptor.
 */
#include "drivers/libusb/transfer_trace.h"

#include <algorithm>

#include "common/wire.h"
#include "drivers/common/usb_trace.h"

namespace {

TraceTransferType typeOf(uint8_t type) {
  switch (type) {
    case LIBUSB_TRANSFER_TYPE_CONTROL:
      return TraceTransferType::Control;
    case LIBUSB_TRANSFER_TYPE_ISOCHRONOUS:
      return TraceTransferType::Isochronous;
    case LIBUSB_TRANSFER_TYPE_INTERRUPT:
      return TraceTransferType::Interrupt;
    default:
      return TraceTransferType::Bulk;
  }
}

// A babble or a general transfer error has no case of its own and is recorded as failed.
int32_t statusOf(int status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return TRACE_STATUS_OK;
    case LIBUSB_TRANSFER_CANCELLED:
      return TRACE_STATUS_CANCELLED;
    case LIBUSB_TRANSFER_STALL:
      return TRACE_STATUS_STALL;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return TRACE_STATUS_TIMED_OUT;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return TRACE_STATUS_SHUTDOWN;
    default:
      return TRACE_STATUS_FAILED;
  }
}

// Status, length, setup and data start neutral here; each caller overwrites what its event knows.
TraceTransfer recordOf(libusb_device_handle* handle, uint64_t id, TraceEvent event,
                       TraceTransferType type, uint8_t endpoint) {
  libusb_device* device = libusb_get_device(handle);
  return {id,
          event,
          type,
          endpoint,
          libusb_get_device_address(device),
          libusb_get_bus_number(device),
          TRACE_STATUS_OK,
          0,
          nullptr,
          {}};
}

// The transfer's address is its id, so a pooled transfer that is used again repeats an earlier id.
TraceTransfer recordOf(const libusb_transfer* transfer, TraceEvent event) {
  return recordOf(transfer->dev_handle, reinterpret_cast<uintptr_t>(transfer), event,
                  typeOf(transfer->type), transfer->endpoint);
}

bool isIn(uint8_t endpoint) {
  return (endpoint & LIBUSB_ENDPOINT_IN) != 0;
}

}  // namespace

// Call this with the transfer filled but not yet submitted: the completion may run on the event
// thread at once, and its record would otherwise come first.
void traceSubmitted(const libusb_transfer* transfer) {
  if (!traceEnabled()) return;
  TraceTransfer record = recordOf(transfer, TraceEvent::Submit);
  record.status = TRACE_STATUS_IN_PROGRESS;
  record.length = static_cast<uint32_t>(transfer->length);
  if (!isIn(transfer->endpoint)) record.data = {transfer->buffer, record.length};
  traceTransfer(record);
}

void traceSubmitRefused(const libusb_transfer* transfer) {
  if (!traceEnabled()) return;
  TraceTransfer record = recordOf(transfer, TraceEvent::Error);
  record.status = TRACE_STATUS_FAILED;
  traceTransfer(record);
}

// The callbacks call this before they mark the transfer as done, so its buffer cannot be refilled
// while it is recorded.
void traceCompleted(const libusb_transfer* transfer) {
  if (!traceEnabled()) return;
  TraceTransfer record = recordOf(transfer, TraceEvent::Complete);
  record.status = statusOf(transfer->status);
  record.length = static_cast<uint32_t>(transfer->actual_length);
  if (isIn(transfer->endpoint)) record.data = {transfer->buffer, record.length};
  traceTransfer(record);
}

void traceControl(libusb_device_handle* handle, const uint8_t* setup, const uint8_t* data,
                  int result) {
  if (!traceEnabled()) return;
  // A call, not a transfer object: its setup packet's address stands for the id.
  auto id = reinterpret_cast<uintptr_t>(setup);
  // Keeps only the direction bit, which gives endpoint 0 its address: 0x80 for a read, 0 for a
  // write.
  uint8_t endpoint = setup[0] & LIBUSB_ENDPOINT_IN;
  TraceTransfer submit =
      recordOf(handle, id, TraceEvent::Submit, TraceTransferType::Control, endpoint);
  submit.status = TRACE_STATUS_IN_PROGRESS;
  submit.length = getLe16(setup + 6);
  submit.setup = setup;
  traceTransfer(submit);
  TraceTransfer done =
      recordOf(handle, id, TraceEvent::Complete, TraceTransferType::Control, endpoint);
  done.status = result >= 0                        ? TRACE_STATUS_OK
                : result == LIBUSB_ERROR_PIPE      ? TRACE_STATUS_STALL
                : result == LIBUSB_ERROR_TIMEOUT   ? TRACE_STATUS_TIMED_OUT
                : result == LIBUSB_ERROR_NO_DEVICE ? TRACE_STATUS_SHUTDOWN
                                                   : TRACE_STATUS_FAILED;
  // A negative result is an error code; cast unchecked, -7 would become a length of 4294967289.
  done.length = result > 0 ? static_cast<uint32_t>(result) : 0;
  if (result > 0) done.data = {data, done.length};
  traceTransfer(done);
}

namespace {

constexpr uint16_t DEVICE_DESCRIPTOR_SIZE = 18;
constexpr uint16_t CONFIGURATION_HEAD_SIZE = 9;
// Also the size of the stack buffer that traceEnumeration reads into, so no read may ask for more.
constexpr uint16_t CONFIGURATION_LIMIT = 1024;
constexpr unsigned DESCRIPTOR_TIMEOUT_MS = 1000;

int tracedDescriptorRead(libusb_device_handle* handle, uint8_t type, uint16_t length,
                         uint8_t* buffer) {
  // The same request as the call below, in wire order: for type 2 the value 0x0200 is stored as
  // bytes 0, 2.
  uint8_t setup[8] = {LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR, 0, type, 0, 0};
  putLe16(setup + 6, length);
  int result = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                       static_cast<uint16_t>(type << 8), 0, buffer, length,
                                       DESCRIPTOR_TIMEOUT_MS);
  traceControl(handle, setup, buffer, result);
  return result;
}

}  // namespace

void traceEnumeration(libusb_device_handle* handle) {
  if (!traceEnabled()) return;
  uint8_t buffer[CONFIGURATION_LIMIT] = {};
  tracedDescriptorRead(handle, LIBUSB_DT_DEVICE, DEVICE_DESCRIPTOR_SIZE, buffer);
  int head = tracedDescriptorRead(handle, LIBUSB_DT_CONFIG, CONFIGURATION_HEAD_SIZE, buffer);
  // The total length sits in bytes 2 and 3, so a shorter read, or a negative error code, leaves
  // nothing to go on.
  if (head < 4) return;
  // A device that reports 1500 bytes is read only up to 1024.
  uint16_t total = std::min<uint16_t>(getLe16(buffer + 2), CONFIGURATION_LIMIT);
  // At 9 bytes or fewer the first read already had it all; a total of 32 is read again from the
  // start.
  if (total > CONFIGURATION_HEAD_SIZE)
    tracedDescriptorRead(handle, LIBUSB_DT_CONFIG, total, buffer);
}

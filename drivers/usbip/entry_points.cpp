// The eleven entry points of the generic USB driver library, over USB/IP, and the optional
// ones that tell the host about the boards and wait for a change.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "contracts/mpusbapi.h"
#include "drivers/common/scan_note.h"
#include "drivers/common/usb_trace.h"
#include "drivers/usbip/board_list.h"
#include "drivers/usbip/board_records.h"
#include "drivers/usbip/server_query.h"
#include "drivers/usbip/transfer_engine.h"

namespace {

constexpr uint32_t DRIVER_VERSION = 0x01000000;
constexpr const char* PIPE_PREFIX = "\\MCHP_EP";
// US English, used when the device's language list cannot be read.
constexpr uint16_t FALLBACK_LANGUAGE = 0x0409;
// The length field of a setup packet has 16 bits.
constexpr uint32_t CONTROL_LENGTH_LIMIT = 0xffff;

MPUSB_HANDLE toHandle(usbip::HandleValue value) {
  return value == usbip::NO_HANDLE ? MPUSB_INVALID_HANDLE_VALUE
                                   : reinterpret_cast<MPUSB_HANDLE>(value);
}
usbip::HandleValue fromHandle(MPUSB_HANDLE handle) {
  return reinterpret_cast<usbip::HandleValue>(handle);
}

// Endpoint address of a pipe name and direction: "\MCHP_EP1" read is 0x81. 0 for the
// device itself (no name), -1 for a name that is no pipe.
int endpointAddress(const char* pipeName, uint32_t direction) {
  // Only a null name means the device; an empty one lacks the prefix and is refused.
  if (pipeName == nullptr) return 0;
  size_t prefix = std::strlen(PIPE_PREFIX);
  if (std::strncmp(pipeName, PIPE_PREFIX, prefix) != 0) return -1;
  const char* digits = pipeName + prefix;
  // Endpoint 0 is not opened as a pipe, and a leading zero as in "\MCHP_EP01" is refused.
  if (digits[0] < '1' || digits[0] > '9') return -1;
  int number = digits[0] - '0';
  if (digits[1] >= '0' && digits[1] <= '9') number = number * 10 + (digits[1] - '0');
  // USB endpoint numbers end at 15, and nothing may follow the digits: "\MCHP_EP16", "\MCHP_EP123"
  // and "\MCHP_EP1x" are all refused.
  if (number > 15 || digits[number >= 10 ? 2 : 1] != '\0') return -1;
  // Bit 7 marks the IN direction, so pipe 2 is 0x82 for reading and 0x02 for writing. Every
  // direction but MP_READ counts as writing here; _MPUSBOpen refuses the unknown ones.
  return direction == MP_READ ? (0x80 | number) : number;
}

uint32_t getDescriptor(MPUSB_HANDLE handle, uint8_t type, uint8_t index, uint16_t language,
                       void* buffer, uint32_t size, uint32_t* length) {
  // Cleared first, so that a failed request leaves 0 rather than the caller's old value.
  if (length != nullptr) *length = 0;
  usbip::SetupPacket setup;
  setup.requestType = usbip::REQUEST_TYPE_DEVICE_TO_HOST;
  setup.request = usbip::REQUEST_GET_DESCRIPTOR;
  // The type goes in the high byte and the index in the low one: type 3 with index 2 gives 0x0302.
  setup.value = static_cast<uint16_t>(type << 8 | index);
  setup.index = language;
  // A larger buffer is allowed but asks for no more than 65535 bytes; a plain cast would turn a
  // size of 65536 into a request for 0.
  setup.length = static_cast<uint16_t>(size < CONTROL_LENGTH_LIMIT ? size : CONTROL_LENGTH_LIMIT);
  std::optional<uint32_t> got = usbip::controlTransfer(fromHandle(handle), setup, buffer);
  if (!got) return 0;
  if (length != nullptr) *length = *got;
  return 1;
}

}  // namespace

extern "C" {

MPUSBAPI_EXPORT uint32_t _MPUSBGetDLLVersion(void) {
  return DRIVER_VERSION;
}

MPUSBAPI_EXPORT uint32_t _MPUSBGetDeviceCount(const char* selector) {
  DeviceSelector wanted;
  // A selector that cannot be parsed gives the same 0 as a server without matching boards.
  if (!parseDeviceSelector(selector, &wanted)) return 0;
  return static_cast<uint32_t>(usbip::boardList(wanted).size());
}

// Opens the device itself or one of its pipes, according to the name. The last parameter is
// ignored.
MPUSBAPI_EXPORT MPUSB_HANDLE _MPUSBOpen(uint32_t instance, const char* selector,
                                        const char* pipeName, uint32_t direction, uint32_t) {
  DeviceSelector wanted;
  int address = endpointAddress(pipeName, direction);
  if (!parseDeviceSelector(selector, &wanted) || address < 0 ||
      (direction != MP_READ && direction != MP_WRITE)) {
    return MPUSB_INVALID_HANDLE_VALUE;
  }
  // Negative addresses have been refused above, so the value fits a byte.
  auto endpoint = static_cast<uint8_t>(address);
  // A pipe of a board already imported goes over that import, not a fresh list.
  if (std::optional<usbip::DeviceRecord> held = usbip::heldBoard(wanted, instance)) {
    return toHandle(usbip::openHandle(*held, instance, endpoint));
  }
  std::vector<usbip::DeviceRecord> boards = usbip::boardList(wanted);
  // The list is taken anew for this call, so an instance counted earlier may be past its end by
  // now.
  if (instance >= boards.size()) return MPUSB_INVALID_HANDLE_VALUE;
  return toHandle(usbip::openHandle(boards[instance], instance, endpoint));
}

MPUSBAPI_EXPORT uint32_t _MPUSBRead(MPUSB_HANDLE handle, void* buffer, uint32_t length,
                                    uint32_t* transferred, uint32_t timeoutMs) {
  if (transferred != nullptr) *transferred = 0;
  // An empty result is a failure; a transfer of 0 bytes still succeeds, with 0 in transferred.
  std::optional<uint32_t> got = usbip::readBulk(fromHandle(handle), buffer, length, timeoutMs);
  if (!got) return 0;
  if (transferred != nullptr) *transferred = *got;
  return 1;
}

MPUSBAPI_EXPORT uint32_t _MPUSBWrite(MPUSB_HANDLE handle, const void* buffer, uint32_t length,
                                     uint32_t* transferred, uint32_t timeoutMs) {
  if (transferred != nullptr) *transferred = 0;
  if (!usbip::writeBulk(fromHandle(handle), buffer, length, timeoutMs)) return 0;
  // The full length is reported once writeBulk accepts the data. A queued write may still be on
  // its way then, and its failure shows at the handle's next write.
  if (transferred != nullptr) *transferred = length;
  return 1;
}

MPUSBAPI_EXPORT uint32_t _MPUSBReadInt(MPUSB_HANDLE handle, void* buffer, uint32_t length,
                                       uint32_t* transferred, uint32_t timeoutMs) {
  // An interrupt IN transfer is submitted on USB/IP as a bulk one is.
  return _MPUSBRead(handle, buffer, length, transferred, timeoutMs);
}

MPUSBAPI_EXPORT uint32_t _MPUSBGetStringDescriptor(MPUSB_HANDLE handle, uint8_t index,
                                                   uint16_t languageId, void* buffer, uint32_t size,
                                                   uint32_t* length) {
  // String 0 is the language list itself and has no language, so it is asked for with 0 as given.
  // For other strings, language 0 costs one more control transfer per call.
  if (languageId == 0 && index != 0) {
    // Language 0 stands for the device's first language.
    uint8_t list[4] = {};
    uint32_t listLength = 0;
    // Set before the request, so that it stands if the list is missing or too short.
    languageId = FALLBACK_LANGUAGE;
    if (getDescriptor(handle, usbip::DESCRIPTOR_STRING, 0, 0, list, sizeof list, &listLength) &&
        listLength >= 4) {
      // Two header bytes come before the first language, low byte first: 04 03 07 04 gives 0x0407.
      // Four bytes are therefore enough to ask for.
      languageId = static_cast<uint16_t>(list[2] | list[3] << 8);
    }
  }
  return getDescriptor(handle, usbip::DESCRIPTOR_STRING, index, languageId, buffer, size, length);
}

MPUSBAPI_EXPORT uint32_t _MPUSBGetDeviceDescriptor(MPUSB_HANDLE handle, void* buffer, uint32_t size,
                                                   uint32_t* length) {
  return getDescriptor(handle, usbip::DESCRIPTOR_DEVICE, 0, 0, buffer, size, length);
}

MPUSBAPI_EXPORT uint32_t _MPUSBGetConfigurationDescriptor(MPUSB_HANDLE handle, uint8_t index,
                                                          void* buffer, uint32_t size,
                                                          uint32_t* length) {
  return getDescriptor(handle, usbip::DESCRIPTOR_CONFIGURATION, index, 0, buffer, size, length);
}

MPUSBAPI_EXPORT uint32_t _MPUSBSetConfiguration(MPUSB_HANDLE handle, uint16_t configuration) {
  usbip::SetupPacket setup;
  setup.request = usbip::REQUEST_SET_CONFIGURATION;
  setup.value = configuration;
  // Success is that a result exists, not its value: this request carries no data, so a byte count
  // of 0 is no failure.
  return usbip::controlTransfer(fromHandle(handle), setup, nullptr) ? 1 : 0;
}

// A server announces no arrivals; but while it is left alone after a failure no scan can
// find a board there, so the caller may sleep until it is asked again.
MPUSBAPI_EXPORT uint32_t _MPUSBWaitForDeviceChange(uint32_t timeoutMs) {
  std::chrono::milliseconds rest = usbip::restLeft();
  // Outside a rest there is nothing to wait for, so the call returns at once and the caller has to
  // pace its own scans.
  if (rest.count() == 0) return MPUSB_CHANGE_UNWATCHED;
  // The shorter time wins: with 3000 ms of rest left and a timeout of 500 the call sleeps 500 ms,
  // with 200 ms left it sleeps 200. Both end as MPUSB_CHANGE_TIMEOUT, so that answer can come
  // before the caller's time is up.
  std::this_thread::sleep_for(std::min(rest, std::chrono::milliseconds(timeoutMs)));
  return MPUSB_CHANGE_TIMEOUT;
}

MPUSBAPI_EXPORT uint32_t _MPUSBClose(MPUSB_HANDLE handle) {
  // Closed before the flush, so that what the close itself still sends can reach the trace. A
  // refused handle flushes too.
  bool closed = usbip::closeHandle(fromHandle(handle));
  // A trace is complete up to every close, whatever becomes of the process.
  traceFlush();
  return closed ? 1 : 0;
}

MPUSBAPI_EXPORT uint32_t _MPUSBListBoards(const char* selector, MPUSB_BOARD_RECORD* records,
                                          uint32_t capacity) {
  DeviceSelector wanted;
  // Null records are accepted with a capacity of 0, which asks only for the number of boards. The
  // result can be larger than the capacity, so a caller must not read that many records without
  // comparing.
  if (!parseDeviceSelector(selector, &wanted) || (records == nullptr && capacity > 0)) return 0;
  return usbip::listBoardRecords(wanted, records, capacity);
}

MPUSBAPI_EXPORT uint32_t _MPUSBDescribeHandle(MPUSB_HANDLE handle, MPUSB_BOARD_RECORD* record) {
  // The null test comes first because describeHandle clears the record before it looks at the
  // handle.
  return record != nullptr && usbip::describeHandle(fromHandle(handle), record) ? 1 : 0;
}

MPUSBAPI_EXPORT uint32_t _MPUSBGetScanNote(const char*, MPUSB_SCAN_NOTE* note) {
  if (note == nullptr) return 0;
  // The selector plays no part: the note is about the server, whichever boards were asked for.
  scannote::fill(note, "USB/IP", usbip::serverKey().c_str());
  return 1;
}

}  // extern "C"

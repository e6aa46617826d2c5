#include "drivers/common/usb_trace_format.h"

#include <algorithm>
#include <cstring>

#include "common/wire.h"

namespace {

constexpr uint32_t PCAP_MAGIC_MICROSECONDS = 0xa1b2c3d4;
constexpr uint16_t PCAP_VERSION_MAJOR = 2;
constexpr uint16_t PCAP_VERSION_MINOR = 4;
constexpr size_t SETUP_SIZE = 8;

// usbmon's flags: 0 says the setup or data bytes follow, a character says why not.
constexpr uint8_t FLAG_PRESENT = 0;
constexpr uint8_t FLAG_NO_SETUP = '-';
constexpr uint8_t FLAG_DATA_IN_LATER = '<';  // an IN submit: the data comes at completion
constexpr uint8_t FLAG_DATA_OUT_SENT = '>';  // an OUT completion: the data went at submit
constexpr uint8_t FLAG_NO_DATA = '=';

void putLe64(uint8_t* p, uint64_t v) {
  putLe32(p, static_cast<uint32_t>(v));
  putLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

uint8_t dataFlag(const TraceTransfer& transfer, size_t captured) {
  if (captured > 0) return FLAG_PRESENT;
  bool in = (transfer.endpoint & 0x80) != 0;
  if (transfer.event == TraceEvent::Submit && in) return FLAG_DATA_IN_LATER;
  if (transfer.event != TraceEvent::Submit && !in) return FLAG_DATA_OUT_SENT;
  return FLAG_NO_DATA;
}

}  // namespace

void encodeTraceFileHeader(uint8_t* out) {
  putLe32(out, PCAP_MAGIC_MICROSECONDS);
  putLe16(out + 4, PCAP_VERSION_MAJOR);
  putLe16(out + 6, PCAP_VERSION_MINOR);
  putLe32(out + 8, 0);   // time zone: UTC
  putLe32(out + 12, 0);  // accuracy of the time stamps
  putLe32(out + 16, TRACE_SNAP_LENGTH);
  putLe32(out + 20, TRACE_LINK_TYPE);
}

size_t encodeTraceRecord(const TraceTransfer& transfer, TraceTime time, uint8_t* out) {
  size_t captured = std::min<size_t>(transfer.data.size(), TRACE_SNAP_LENGTH - USBMON_HEADER_SIZE);
  auto capturedLength = static_cast<uint32_t>(USBMON_HEADER_SIZE + captured);
  putLe32(out, static_cast<uint32_t>(time.seconds));
  putLe32(out + 4, static_cast<uint32_t>(time.microseconds));
  putLe32(out + 8, capturedLength);
  putLe32(out + 12, capturedLength);

  uint8_t* header = out + TRACE_PACKET_HEADER_SIZE;
  std::memset(header, 0, USBMON_HEADER_SIZE);
  putLe64(header, transfer.id);
  header[8] = static_cast<uint8_t>(transfer.event);
  header[9] = static_cast<uint8_t>(transfer.type);
  header[10] = transfer.endpoint;
  header[11] = transfer.device;
  putLe16(header + 12, transfer.bus);
  header[14] = transfer.setup != nullptr ? FLAG_PRESENT : FLAG_NO_SETUP;
  header[15] = dataFlag(transfer, captured);
  putLe64(header + 16, static_cast<uint64_t>(time.seconds));
  putLe32(header + 24, static_cast<uint32_t>(time.microseconds));
  putLe32(header + 28, static_cast<uint32_t>(transfer.status));
  putLe32(header + 32, transfer.length);
  putLe32(header + 36, static_cast<uint32_t>(captured));
  if (transfer.setup != nullptr) std::memcpy(header + 40, transfer.setup, SETUP_SIZE);
  // interval, start frame, transfer flags and ISO descriptor count stay 0: bulk and
  // control transfers have none.
  if (captured > 0) std::memcpy(header + USBMON_HEADER_SIZE, transfer.data.data(), captured);
  return TRACE_PACKET_HEADER_SIZE + capturedLength;
}

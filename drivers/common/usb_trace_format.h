// A USB transfer event as a pcap record in the layout of the Linux usbmon binary interface
// (link type LINKTYPE_USB_LINUX_MMAPPED), which Wireshark and tshark decode as USB with no
// plugin. Fields are little-endian, as the file header's magic number says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

constexpr size_t TRACE_FILE_HEADER_SIZE = 24;
constexpr size_t TRACE_PACKET_HEADER_SIZE = 16;
constexpr size_t USBMON_HEADER_SIZE = 64;
constexpr uint32_t TRACE_LINK_TYPE = 220;
// Data beyond this much of one transfer is left out of the record (its length still says
// how much the transfer carried).
constexpr uint32_t TRACE_SNAP_LENGTH = 65536 + USBMON_HEADER_SIZE;
constexpr size_t TRACE_RECORD_LIMIT = TRACE_PACKET_HEADER_SIZE + TRACE_SNAP_LENGTH;

enum class TraceEvent : uint8_t { Submit = 'S', Complete = 'C', Error = 'E' };
enum class TraceTransferType : uint8_t { Isochronous = 0, Interrupt = 1, Control = 2, Bulk = 3 };

// usbmon reports Linux's errno values whatever system wrote the trace.
constexpr int32_t TRACE_STATUS_OK = 0;
constexpr int32_t TRACE_STATUS_IN_PROGRESS = -115;  // every submit
constexpr int32_t TRACE_STATUS_CANCELLED = -2;      // unlinked or cancelled
constexpr int32_t TRACE_STATUS_STALL = -32;
constexpr int32_t TRACE_STATUS_TIMED_OUT = -110;
constexpr int32_t TRACE_STATUS_SHUTDOWN = -108;  // the device or link went away
constexpr int32_t TRACE_STATUS_FAILED = -71;     // any other failure

struct TraceTransfer {
  uint64_t id;  // the same for a transfer's submit and its completion
  TraceEvent event;
  TraceTransferType type;
  uint8_t endpoint;  // endpoint address, 0x80 set for IN
  uint8_t device;
  uint16_t bus;
  int32_t status;
  uint32_t length;                // requested at a submit, carried at a completion
  const uint8_t* setup;           // the 8 setup bytes of a control submit, else null
  std::span<const uint8_t> data;  // an OUT submit's or an IN completion's bytes
};

struct TraceTime {
  int64_t seconds;
  int32_t microseconds;
};

// Writes the pcap file header into out[0, TRACE_FILE_HEADER_SIZE).
void encodeTraceFileHeader(uint8_t* out);

// Writes the record of one event into out, which holds at least TRACE_RECORD_LIMIT bytes;
// gives the record's size.
size_t encodeTraceRecord(const TraceTransfer& transfer, TraceTime time, uint8_t* out);

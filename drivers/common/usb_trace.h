// The driver libraries' USB trace: with MPUSBAPI_TRACE=file.pcap every transfer's submit
// and completion is recorded in a capture file that Wireshark opens as USB. Records are
// queued and written by a background thread so that tracing costs a download little.
#pragma once

#include "drivers/common/usb_trace_format.h"

// True when transfers are being recorded: MPUSBAPI_TRACE names a file that could be
// created. Read once, at the first call.
bool traceEnabled();

// Queues the record of one event; nothing when tracing is off.
void traceTransfer(const TraceTransfer& transfer);

// Waits (a few seconds at most) until everything queued is in the file.
void traceFlush();

// Starts recording into `path` (what MPUSBAPI_TRACE does at the first call); false when
// the file cannot be created or a trace is already being written. For tests.
bool traceStart(const char* path);

// The status query: the argument block, with the flag that a download is owed.
#pragma once

#include <cstdint>

#include "common/protocol.h"

constexpr uint32_t STATUS_PAUSE_MS = 100;

// REQ_STATUS: in devMode with no download owed, a changed hex file makes one owed; then
// the argument block with the pending flag, then a pause of 100 ms.
void handleStatusRequest(const RequestPacket& packet);

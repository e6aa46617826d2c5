// The standard control requests of endpoint 0, as the virtual board's device answers them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "vboard/device.h"

namespace vboard {

// Answers one setup packet: the reply's bytes, cut to the length asked, or false for a
// request the device stalls. SET_CONFIGURATION stores the value in `configuration`.
bool answerStandardRequest(const DeviceIdentity& identity, const std::array<uint8_t, 8>& setup,
                           std::atomic<uint8_t>& configuration, Bytes& reply);

}  // namespace vboard

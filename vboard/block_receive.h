// The board's side of the host's download: blocks on endpoint 2, each a header packet
// (address, length, the first data bytes) and whole 64-byte continuations.
#pragma once

#include <optional>

#include "vboard/device.h"
#include "vboard/memory_map.h"

namespace vboard {

// One block of the host's download: header packet and continuations, each a whole
// 64-byte packet.
std::optional<Block> receiveBlock(Device& device, milliseconds timeout = DEFAULT_WAIT);
// Blocks up to and including the empty block, stored into a memory map.
std::optional<MemoryMap> receiveDownload(Device& device, milliseconds timeout = DEFAULT_WAIT);

}  // namespace vboard

/*
 * Packs the argument block into its wire form and takes text fields out of request packets,
 * clamped to the packet and to the destination.
 */
#include "common/protocol.h"

#include <algorithm>
#include <cstring>

std::array<uint8_t, ARG_BLOCK_SIZE> encodeArgBlock(const ArgBlock& block) {
  std::array<uint8_t, ARG_BLOCK_SIZE> wire{};
  wire[0] = block.pendingFlag;
  // The fields start at bytes 1, 13, 34, 44 and 54 and end at 64, filling the block.
  auto out = wire.begin() + 1;
  out = std::copy(block.programName.begin(), block.programName.end(), out);
  out = std::copy(block.arg1.begin(), block.arg1.end(), out);
  out = std::copy(block.arg2.begin(), block.arg2.end(), out);
  out = std::copy(block.arg3.begin(), block.arg3.end(), out);
  std::copy(block.arg4.begin(), block.arg4.end(), out);
  return wire;
}

void copyRequestText(const RequestPacket& packet, size_t offset, size_t limit,
                     std::span<char> name) {
  // These tests keep both subtractions below from wrapping; name is then left untouched.
  if (name.empty() || offset > PACKET_SIZE) return;
  limit = std::min({limit, PACKET_SIZE - offset, name.size() - 1});
  const uint8_t* field = packet.bytes.data() + offset;
  size_t length = static_cast<size_t>(std::find(field, field + limit, 0) - field);
  std::memcpy(name.data(), field, length);
  name[length] = '\0';
}

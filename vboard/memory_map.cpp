#include "vboard/memory_map.h"

namespace vboard {

void MemoryMap::store(const Block& block) {
  arrivals_.push_back({block.address, static_cast<uint32_t>(block.data.size())});
  uint32_t address = block.address;
  for (uint8_t byte : block.data) bytes_[address++] = byte;
}

std::optional<uint8_t> MemoryMap::at(uint32_t address) const {
  auto found = bytes_.find(address);
  if (found == bytes_.end()) return std::nullopt;
  return found->second;
}

std::vector<uint8_t> MemoryMap::read(uint32_t address, size_t length, uint8_t blank) const {
  std::vector<uint8_t> out(length, blank);
  for (size_t k = 0; k < length; ++k) {
    if (auto byte = at(address + static_cast<uint32_t>(k))) out[k] = *byte;
  }
  return out;
}

}  // namespace vboard

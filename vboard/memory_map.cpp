#include "vboard/memory_map.h"

#include <algorithm>

namespace vboard {

void MemoryMap::store(const Block& block) {
  arrivals_.push_back({block.address, static_cast<uint32_t>(block.data.size())});
  if (block.data.empty()) return;
  uint64_t begin = block.address;
  uint64_t end = begin + block.data.size();
  // The runs that the block overlaps or touches, [first, last), become one.
  auto first = std::find_if(segments_.begin(), segments_.end(),
                            [&](const MemorySegment& s) { return s.end() >= begin; });
  auto last =
      std::find_if(first, segments_.end(), [&](const MemorySegment& s) { return s.base > end; });
  if (first == last) {
    segments_.insert(first, MemorySegment{begin, block.data});
    return;
  }
  MemorySegment& merged = *first;
  uint64_t mergedEnd = std::max(end, std::prev(last)->end());
  if (begin < merged.base) {
    merged.bytes.insert(merged.bytes.begin(), merged.base - begin, 0);
    merged.base = begin;
  }
  for (auto next = std::next(first); next != last; ++next) {
    merged.bytes.resize(next->base - merged.base);
    merged.bytes.insert(merged.bytes.end(), next->bytes.begin(), next->bytes.end());
  }
  merged.bytes.resize(mergedEnd - merged.base);
  std::copy(block.data.begin(), block.data.end(), merged.bytes.begin() + (begin - merged.base));
  segments_.erase(std::next(first), last);
}

std::optional<uint8_t> MemoryMap::at(uint32_t address) const {
  for (const MemorySegment& s : segments_) {
    if (address >= s.base && address < s.end()) return s.bytes[address - s.base];
  }
  return std::nullopt;
}

std::vector<uint8_t> MemoryMap::read(uint32_t address, size_t length, uint8_t blank) const {
  std::vector<uint8_t> out(length, blank);
  uint64_t begin = address;
  uint64_t end = begin + length;
  for (const MemorySegment& s : segments_) {
    uint64_t from = std::max(begin, s.base);
    uint64_t to = std::min(end, s.end());
    if (from >= to) continue;
    std::copy(s.bytes.begin() + (from - s.base), s.bytes.begin() + (to - s.base),
              out.begin() + (from - begin));
  }
  return out;
}

size_t MemoryMap::byteCount() const {
  size_t count = 0;
  for (const MemorySegment& s : segments_) count += s.bytes.size();
  return count;
}

}  // namespace vboard

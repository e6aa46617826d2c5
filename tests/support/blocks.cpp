#include "tests/support/blocks.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/wire.h"

namespace blocks {

std::vector<Block> decode(const std::vector<fake::Bytes>& packets) {
  std::vector<Block> sent;
  size_t next = 0;
  while (next < packets.size()) {
    const fake::Bytes& header = packets[next++];
    if (header.size() != 64) {
      ADD_FAILURE() << "header packet of " << header.size() << " bytes";
      return sent;
    }
    Block block{getLe32(header.data()), getLe32(header.data() + 4), {}, {}, true};
    if (block.length > 4096) {
      ADD_FAILURE() << "block length " << block.length;
      return sent;
    }
    block.headerData.assign(header.begin() + 8, header.end());
    size_t inHeader = std::min<size_t>(block.length, 56);
    block.data.assign(header.begin() + 8, header.begin() + 8 + static_cast<long>(inHeader));
    while (block.data.size() < block.length) {
      if (next == packets.size()) {
        ADD_FAILURE() << "block at " << block.address << " cut short";
        return sent;
      }
      const fake::Bytes& packet = packets[next++];
      if (packet.size() != 64) {
        ADD_FAILURE() << "continuation packet of " << packet.size() << " bytes";
        return sent;
      }
      size_t taken = std::min<size_t>(64, block.length - block.data.size());
      block.data.insert(block.data.end(), packet.begin(),
                        packet.begin() + static_cast<long>(taken));
      block.fillerIsZero =
          block.fillerIsZero && std::all_of(packet.begin() + static_cast<long>(taken), packet.end(),
                                            [](uint8_t b) { return b == 0; });
    }
    sent.push_back(std::move(block));
  }
  return sent;
}

std::map<uint32_t, uint8_t> memoryOf(const std::vector<Block>& sent) {
  std::map<uint32_t, uint8_t> memory;
  for (const Block& block : sent) {
    for (uint32_t i = 0; i < block.length; ++i) memory[block.address + i] = block.data[i];
  }
  return memory;
}

}  // namespace blocks

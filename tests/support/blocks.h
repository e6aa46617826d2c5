// Takes the packets written on endpoint 2 apart into the blocks that the board reads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fake_board.h"

namespace blocks {

struct Block {
  uint32_t address;
  uint32_t length;
  fake::Bytes data;        // the block's own bytes
  fake::Bytes headerData;  // all 56 bytes of the header's data field
  bool fillerIsZero;       // every byte after the block's last one in its packets is 0
};

// Decodes the writes in order; a write that is not 64 bytes, a length above 4096 or a
// block cut short is a test failure.
std::vector<Block> decode(const std::vector<fake::Bytes>& packets);

// The target memory that the blocks give, later blocks over earlier ones, byte by byte.
std::map<uint32_t, uint8_t> memoryOf(const std::vector<Block>& sent);

}  // namespace blocks

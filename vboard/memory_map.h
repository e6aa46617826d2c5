// What a board keeps of a download: the blocks in the order they came, and the bytes they
// carried, by target address.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace vboard {

struct Block {
  uint32_t address = 0;
  std::vector<uint8_t> data;
};

struct BlockArrival {
  uint32_t address;
  uint32_t length;
  bool operator==(const BlockArrival&) const = default;
};

class MemoryMap {
 public:
  // Stores a block's bytes; a later block overwrites what an earlier one left.
  void store(const Block& block);
  std::optional<uint8_t> at(uint32_t address) const;
  // The bytes from address on; addresses no block wrote read as `blank`.
  std::vector<uint8_t> read(uint32_t address, size_t length, uint8_t blank = 0xff) const;
  const std::vector<BlockArrival>& arrivals() const { return arrivals_; }
  size_t byteCount() const { return bytes_.size(); }

 private:
  std::map<uint32_t, uint8_t> bytes_;
  std::vector<BlockArrival> arrivals_;
};

}  // namespace vboard

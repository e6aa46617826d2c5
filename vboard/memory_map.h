// What a board keeps of a download: the blocks in the order they came, and the bytes they
// carried, by target address.
#pragma once

#include <cstdint>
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

// A run of written bytes at consecutive addresses.
struct MemorySegment {
  uint64_t base = 0;  // wider than an address, so that a run may end at 2^32
  std::vector<uint8_t> bytes;
  uint64_t end() const { return base + bytes.size(); }
};

// The written bytes as flat runs: a download of consecutive blocks grows one buffer, as
// large as the image, instead of a node for each byte.
class MemoryMap {
 public:
  // Stores a block's bytes; a later block overwrites what an earlier one left.
  void store(const Block& block);
  std::optional<uint8_t> at(uint32_t address) const;
  // The bytes from address on; addresses no block wrote read as `blank`.
  std::vector<uint8_t> read(uint32_t address, size_t length, uint8_t blank = 0xff) const;
  const std::vector<BlockArrival>& arrivals() const { return arrivals_; }
  size_t byteCount() const;
  // The written runs in address order, none touching another.
  const std::vector<MemorySegment>& segments() const { return segments_; }

 private:
  std::vector<MemorySegment> segments_;
  std::vector<BlockArrival> arrivals_;
};

}  // namespace vboard

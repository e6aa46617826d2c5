#include "vboard/block_receive.h"

#include <algorithm>

#include "common/wire.h"

namespace vboard {

namespace {

// The board's receive buffer: a block that claims more is a broken host, and the board
// takes no more of it.
constexpr uint32_t RECEIVE_BLOCK_CAPACITY = 1u << 16;
constexpr size_t BLOCK_HEADER_DATA = 56;
constexpr uint8_t DOWNLOAD_ENDPOINT = 2;

milliseconds timeLeft(std::chrono::steady_clock::time_point deadline) {
  return std::max(
      std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()),
      milliseconds(0));
}

}  // namespace

std::optional<Block> receiveBlock(Device& device, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A block travels in whole packets; a short one is a fault of the host. The packets
  // that have come are taken together, as a board's receive buffer fills.
  Bytes header;
  std::optional<size_t> got =
      device.takeWholePackets(DOWNLOAD_ENDPOINT, 1, header, timeLeft(deadline));
  if (!got || *got == 0) return std::nullopt;
  Block block;
  block.address = getLe32(header.data());
  uint32_t length = getLe32(header.data() + 4);
  if (length > RECEIVE_BLOCK_CAPACITY) return std::nullopt;
  size_t inHeader = std::min<size_t>(length, BLOCK_HEADER_DATA);
  size_t packets = (length - inHeader + BULK_PACKET_SIZE - 1) / BULK_PACKET_SIZE;
  block.data.reserve(inHeader + packets * BULK_PACKET_SIZE);
  block.data.assign(header.begin() + 8, header.begin() + 8 + static_cast<ptrdiff_t>(inHeader));
  while (packets > 0) {
    got = device.takeWholePackets(DOWNLOAD_ENDPOINT, packets, block.data, timeLeft(deadline));
    if (!got || *got == 0) return std::nullopt;
    packets -= *got;
  }
  block.data.resize(length);
  return block;
}

std::optional<MemoryMap> receiveDownload(Device& device, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  MemoryMap memory;
  for (;;) {
    std::optional<Block> block = receiveBlock(device, timeLeft(deadline));
    if (!block) return std::nullopt;
    memory.store(*block);
    if (block->data.empty()) return memory;
  }
}

}  // namespace vboard

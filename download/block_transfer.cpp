#include "download/block_transfer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "common/wire.h"
#include "link/pipes.h"

uint32_t transferPass = 0;
std::atomic<uint32_t> blocksSent{0};
std::atomic<uint64_t> blockBytesSent{0};
std::atomic<bool> transferStopRequested{false};

namespace {

// Reused for the header and every continuation packet of every block.
std::array<uint8_t, BLOCK_PACKET_SIZE> blockBuffer;

void writeBlockPackets(const BulkOutWriter& bulk, uint32_t address, int32_t length,
                       const uint8_t* source) {
  length = std::clamp(length, int32_t{0}, BLOCK_LENGTH_LIMIT);
  encodeBlockHeader({address, static_cast<uint32_t>(length), source}, blockBuffer.data());
  bulk.write(blockBuffer);
  size_t remaining =
      length > static_cast<int32_t>(BLOCK_HEADER_DATA_SIZE) ? length - BLOCK_HEADER_DATA_SIZE : 0;
  const uint8_t* cursor = source + BLOCK_HEADER_DATA_SIZE;
  // A full continuation packet goes out straight from the source: the driver has taken
  // its bytes when the write returns, as it has those of the reused block buffer.
  for (; remaining >= BLOCK_PACKET_SIZE; remaining -= BLOCK_PACKET_SIZE) {
    bulk.write(std::span<const uint8_t>(cursor, BLOCK_PACKET_SIZE));
    cursor += BLOCK_PACKET_SIZE;
  }
  if (remaining == 0) return;
  std::memcpy(blockBuffer.data(), cursor, remaining);
  // Filler after the block's last byte is zero, never a leftover of an earlier packet.
  std::memset(blockBuffer.data() + remaining, 0, BLOCK_PACKET_SIZE - remaining);
  bulk.write(blockBuffer);
}

}  // namespace

void encodeBlockHeader(const BlockHeader& header, uint8_t* packet) {
  putLe32(packet + BLOCK_ADDRESS_OFFSET, header.address);
  putLe32(packet + BLOCK_LENGTH_OFFSET, header.length);
  std::memcpy(packet + BLOCK_DATA_OFFSET, header.data, BLOCK_HEADER_DATA_SIZE);
}

bool transferGoesOn() {
  return passGeneration.load() == transferPass && !transferStopRequested.load();
}

bool sendBlock(uint32_t address, int32_t length, const uint8_t* source) {
  bool sent = false;
  // A board that has reset since the job began must get nothing more of the old image,
  // nor one that has asked for a new image since.
  sendOnBulkOut(transferPass, [&](const BulkOutWriter& bulk) {
    if (transferStopRequested.load()) return;
    writeBlockPackets(bulk, address, length, source);
    sent = true;
  });
  if (sent) {
    blocksSent.fetch_add(1, std::memory_order_relaxed);
    blockBytesSent.fetch_add(
        static_cast<uint64_t>(std::clamp(length, int32_t{0}, BLOCK_LENGTH_LIMIT)),
        std::memory_order_relaxed);
  }
  return sent;
}

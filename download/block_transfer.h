// Blocks on endpoint 2: a BlockHeader packet with the address, the length and the first
// 56 bytes, then 64-byte continuation packets for the rest.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr size_t BLOCK_PACKET_SIZE = 64;
constexpr size_t BLOCK_ADDRESS_OFFSET = 0;
constexpr size_t BLOCK_LENGTH_OFFSET = 4;
constexpr size_t BLOCK_DATA_OFFSET = 8;
constexpr size_t BLOCK_HEADER_DATA_SIZE = BLOCK_PACKET_SIZE - BLOCK_DATA_OFFSET;  // 56
constexpr int32_t BLOCK_LENGTH_LIMIT = 4096;

// The first packet of a block.
struct BlockHeader {
  uint32_t address;
  uint32_t length;
  const uint8_t* data;  // the block's first BLOCK_HEADER_DATA_SIZE bytes
};

// Lays the header out as the board reads it, little-endian.
void encodeBlockHeader(const BlockHeader& header, uint8_t* packet);

// The pass of the connection cycle whose pipes the running job sends on; set when the
// job is started.
extern uint32_t transferPass;

// Blocks sent so far, and the data bytes in them, for the download's narrative.
extern std::atomic<uint32_t> blocksSent;
extern std::atomic<uint64_t> blockBytesSent;

// Set while a newer REQ_DOWNLOAD waits for the running job: the board asked for another
// image, so the job stops at its next block or line check.
extern std::atomic<bool> transferStopRequested;

// True while the running job may go on: its pass is current and no newer request waits.
bool transferGoesOn();

// Sends one block on bulkOut under bulkOutLock: `length` (0 to 4096) bytes of `source`,
// which holds at least 56 bytes. False, with nothing sent, when the pass in transferPass
// has ended or a newer request waits.
bool sendBlock(uint32_t address, int32_t length, const uint8_t* source);

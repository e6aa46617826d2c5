#include "download/image_staging.h"

#include <algorithm>
#include <cstring>

#include "download/block_transfer.h"

std::array<uint8_t, IMAGE_WINDOW_SIZE> ImageWindow;
std::array<uint8_t, RUN_CAPACITY> RunBuffer;
uint32_t imageBase = 0;
uint32_t runAddress = 0;
uint32_t runLength = 0;
uint64_t stagedBytes = 0;
RunWatcher runWatcher = nullptr;

namespace {

constexpr uint64_t ADDRESS_SPACE_END = uint64_t{1} << 32;

bool pageIsBlank(const uint8_t* page) {
  // Four 32-bit words a step; leaves at the first step that is not all ones.
  for (size_t offset = 0; offset < IMAGE_PAGE_SIZE; offset += 16) {
    uint32_t words[4];
    std::memcpy(words, page + offset, sizeof words);
    if ((words[0] & words[1] & words[2] & words[3]) != 0xFFFFFFFFu) return false;
  }
  return true;
}

bool runIsInsideWindow(uint32_t address, uint32_t length) {
  uint64_t windowEnd = std::min(uint64_t{imageBase} + IMAGE_WINDOW_SIZE, ADDRESS_SPACE_END);
  return address >= imageBase && uint64_t{address} + length <= windowEnd;
}

}  // namespace

void resetImage() {
  ImageWindow.fill(0xFF);
  runAddress = 0;
  runLength = 0;
  stagedBytes = 0;
}

bool appendToRun(uint32_t address, std::span<const uint8_t> bytes) {
  stagedBytes += bytes.size();
  while (!bytes.empty()) {
    if (address != runAddress + runLength || runLength == RUN_CAPACITY) {
      if (!flushRun()) return false;
      runAddress = address;
    }
    size_t taken = std::min(bytes.size(), RUN_CAPACITY - runLength);
    std::memcpy(RunBuffer.data() + runLength, bytes.data(), taken);
    runLength += static_cast<uint32_t>(taken);
    // Addresses wrap at 2^32, and a run goes on across the wrap.
    address += static_cast<uint32_t>(taken);
    bytes = bytes.subspan(taken);
  }
  return true;
}

bool flushRun() {
  if (runLength == 0) return true;
  bool sent = true;
  bool inside = runIsInsideWindow(runAddress, runLength);
  if (runWatcher != nullptr) runWatcher(runAddress, runLength, inside);
  if (inside) {
    std::memcpy(ImageWindow.data() + (runAddress - imageBase), RunBuffer.data(), runLength);
  } else {
    sent = sendBlock(runAddress, static_cast<int32_t>(runLength), RunBuffer.data());
  }
  runAddress = 0;
  runLength = 0;
  return sent;
}

bool sendImagePages() {
  for (size_t page = 0; page < IMAGE_PAGE_COUNT; ++page) {
    const uint8_t* bytes = ImageWindow.data() + page * IMAGE_PAGE_SIZE;
    if (pageIsBlank(bytes)) continue;
    // Page addresses wrap at 2^32 with the rest of the target's address arithmetic.
    uint32_t address = imageBase + static_cast<uint32_t>(page * IMAGE_PAGE_SIZE);
    if (!sendBlock(address, static_cast<int32_t>(IMAGE_PAGE_SIZE), bytes)) return false;
  }
  return true;
}

bool sendEndBlock() {
  // A window at 0 takes what would otherwise be the empty block's place, so none is sent.
  if (imageBase == 0) return true;
  // Its data field carries the RunBuffer's first bytes as earlier runs left them.
  return sendBlock(0, 0, RunBuffer.data());
}

bool finishImage() {
  return flushRun() && sendImagePages() && sendEndBlock();
}

#include "download/image_staging.h"

#include <algorithm>
#include <cstring>

#include "download/block_transfer.h"

std::array<uint8_t, IMAGE_WINDOW_SIZE> ImageWindow;
std::array<uint8_t, RUN_CAPACITY> RunBuffer;
uint32_t imageBase = 0;
uint32_t runAddress = 0;
uint32_t runLength = 0;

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
}

bool flushRun() {
  bool sent = true;
  if (runIsInsideWindow(runAddress, runLength)) {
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

// The board search against devices whose string descriptors, reported lengths and probe
// opens come from the input: no read or write outside the descriptor buffer, no handle
// left open, and the instance found is the first counted one whose text matches.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "link/board_scan.h"
#include "startup/connection_cycle.h"
#include "tests/support/fake_board.h"

namespace {

// The product text as the search must see it: the low bytes of the code units the
// reported length covers, at most 64 bytes of descriptor.
bool showsProduct(const fake::Device& device) {
  const fake::Bytes& bytes = *device.descriptor;
  uint32_t length = device.reportedLength.value_or(static_cast<uint32_t>(bytes.size()));
  length = std::min<uint32_t>(length, DESCRIPTOR_BUFFER_SIZE);
  uint32_t units = length >= 2 ? (length - 2) / 2 : 0;
  if (units < 8) return false;
  for (uint32_t k = 0; k < 8; ++k) {
    size_t at = 2 + 2 * k;
    uint8_t seen = at < bytes.size() && at < DESCRIPTOR_BUFFER_SIZE ? bytes[at] : 0;
    if (seen != static_cast<uint8_t>(BOARD_PRODUCT[k])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t at = 0;
  size_t deviceCount = data[at++] % 5;
  uint32_t reportedCount = data[at++] % 6;
  std::vector<fake::Device> devices;
  for (size_t i = 0; i < deviceCount && at + 3 <= size; ++i) {
    fake::Device device;
    uint8_t flags = data[at++];
    device.openable = (flags & 1) != 0;
    uint8_t reported = data[at++];
    if (flags & 2) device.reportedLength = reported;
    size_t claimed = data[at++];
    size_t length = std::min(claimed, size - at);
    device.descriptor = fake::Bytes(data + at, data + at + length);
    at += length;
    devices.push_back(device);
  }
  fake::FakeBoard& board = fake::installFakeBoard();
  board.setDevices(devices, reportedCount);
  int found = findBoard();

  int expected = -1;
  uint32_t opened = 0;
  // A failed probe open is not counted, but the count is compared after it all the same.
  for (size_t instance = 0; instance < devices.size(); ++instance) {
    if (devices[instance].openable) {
      ++opened;
      if (showsProduct(devices[instance])) {
        expected = static_cast<int>(instance);
        break;
      }
    }
    if (opened == reportedCount) break;
  }
  if (found != expected) std::abort();
  if (board.openHandles() != 0) std::abort();
  return 0;
}

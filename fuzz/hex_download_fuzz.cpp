// The hex reader and the image staging on arbitrary files: the first four bytes of an
// input are the image base (least significant first), the rest is the file. A recording
// sender checks that everything on endpoint 2 is well-formed blocks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/shared_state.h"
#include "common/wire.h"
#include "download/block_transfer.h"
#include "download/download_job.h"
#include "download/image_staging.h"
#include "link/driver_table.h"
#include "link/pipes.h"

namespace {

struct Recorder {
  uint32_t packetsOwed = 0;  // continuation packets the current block still needs
  uint32_t lastAddress = 0;
  uint32_t lastLength = 0;
  size_t blocks = 0;
} recorder;

uint32_t recordWrite(MPUSB_HANDLE, const void* buffer, uint32_t length, uint32_t* transferred,
                     uint32_t) {
  if (length != BLOCK_PACKET_SIZE) std::abort();
  const uint8_t* packet = static_cast<const uint8_t*>(buffer);
  if (recorder.packetsOwed > 0) {
    --recorder.packetsOwed;
  } else {
    recorder.lastAddress = getLe32(packet + BLOCK_ADDRESS_OFFSET);
    recorder.lastLength = getLe32(packet + BLOCK_LENGTH_OFFSET);
    if (recorder.lastLength > static_cast<uint32_t>(BLOCK_LENGTH_LIMIT)) std::abort();
    if (recorder.lastLength > BLOCK_HEADER_DATA_SIZE) {
      recorder.packetsOwed = (recorder.lastLength - BLOCK_HEADER_DATA_SIZE + 63) / 64;
    }
    ++recorder.blocks;
  }
  *transferred = length;
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  usbDriver = DriverTable{};
  usbDriver.MPUSBWrite = recordWrite;
  transferPass = passGeneration.load();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  imageBase = getLe32(data);
  recorder = Recorder{};
  std::FILE* file = std::tmpfile();
  if (file == nullptr) std::abort();
  std::fwrite(data + 4, 1, size - 4, file);
  std::rewind(file);
  HexStop stop;
  int32_t result = downloadFile(file, stop);
  std::fclose(file);
  if (recorder.packetsOwed != 0) std::abort();
  if (runLength > RUN_CAPACITY) std::abort();
  // A complete download ends with the empty block exactly when the base is not 0.
  bool endsEmpty = recorder.blocks > 0 && recorder.lastAddress == 0 && recorder.lastLength == 0;
  if (result == 0 && imageBase != 0 && !endsEmpty) std::abort();
  // A stop names its line; the end of the file is the only stop that is not one.
  if ((result != 0) != (stop.reason != HexStopReason::EndOfFile)) std::abort();
  return 0;
}

// The hex reader and the image staging on arbitrary files: the first four bytes of an
// input are the image base (least significant first), the rest is the file. A recording
// sender checks that everything on endpoint 2 is well-formed blocks. Each file is read
// again as a check does, which must send what the download sent, stop where it stopped,
// and tell of every bad line with a place in the file.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/shared_state.h"
#include "common/wire.h"
#include "download/block_transfer.h"
#include "download/download_job.h"
#include "download/hex_diagnosis.h"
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

struct BadLines {
  size_t count = 0;
  HexStop first;
};

void noteBadLine(const HexStop& stop, void* context) {
  auto& lines = *static_cast<BadLines*>(context);
  if (lines.count++ == 0) lines.first = stop;
  if (stop.reason != HexStopReason::ReadError && (stop.column < 1 || stop.fileLine < 1)) {
    std::abort();
  }
  std::array<char, HEX_DIAGNOSTIC_SIZE> line;
  formatHexDiagnostic("fuzz.hex", stop, line);
}

// Reads the file as a download (no handler) or as a check; gives the job's result.
int32_t readAs(const uint8_t* data, size_t size, HexReading& reading, HexStop& stop) {
  recorder = Recorder{};
  std::FILE* file = std::tmpfile();
  if (file == nullptr) std::abort();
  std::fwrite(data, 1, size, file);
  std::rewind(file);
  int32_t result = downloadFile(file, reading, stop);
  std::fclose(file);
  return result;
}

bool sameStop(const HexStop& a, const HexStop& b) {
  return a.lineNumber == b.lineNumber && a.reason == b.reason && a.fileLine == b.fileLine &&
         a.column == b.column && a.found == b.found && a.wanted == b.wanted;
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
  HexReading reading;
  HexStop stop;
  int32_t result = readAs(data + 4, size - 4, reading, stop);
  Recorder downloaded = recorder;
  if (recorder.packetsOwed != 0) std::abort();
  if (runLength > RUN_CAPACITY) std::abort();
  // A complete download ends with the empty block exactly when the base is not 0.
  bool endsEmpty = recorder.blocks > 0 && recorder.lastAddress == 0 && recorder.lastLength == 0;
  if (result == 0 && imageBase != 0 && !endsEmpty) std::abort();
  // A stop names its line; the end of the file is the only stop that is not one.
  if ((result != 0) != (stop.reason != HexStopReason::EndOfFile)) std::abort();

  BadLines badLines;
  HexReading checking;
  checking.onBadLine = noteBadLine;
  checking.handlerContext = &badLines;
  HexStop checkStop;
  if (readAs(data + 4, size - 4, checking, checkStop) != result) std::abort();
  if (!sameStop(checkStop, stop)) std::abort();
  if (recorder.blocks != downloaded.blocks || recorder.lastAddress != downloaded.lastAddress) {
    std::abort();
  }
  if ((badLines.count > 0) != (result != 0) ||
      (badLines.count > 0 && !sameStop(badLines.first, stop))) {
    std::abort();
  }
  return 0;
}

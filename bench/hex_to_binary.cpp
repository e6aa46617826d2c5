// brinehost's download of one hex file as a whole process, for comparison with
// `objcopy -O binary`: the reader and the image staging run as a download job runs them,
// and a sender in place of the driver takes the blocks apart as the board would and
// writes each block's bytes to OUTPUT at its target address less ORIGIN.
//   hex_to_binary INPUT OUTPUT [ORIGIN]
// Places where no block wrote read as zero, as objcopy fills its gaps. A page of the
// window that holds only 0xFF is not sent, so the comparison wants data without such
// pages (random data has none).
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/shared_state.h"
#include "common/wire.h"
#include "download/block_transfer.h"
#include "download/download_job.h"
#include "download/image_staging.h"
#include "link/driver_table.h"

namespace {

int outputFile = -1;
uint32_t origin = 0;
bool writeFailed = false;

// Blocks at consecutive addresses gather here and go to the file in one write, as
// objcopy writes its image; each block's bytes are copied here as its packets come.
std::array<uint8_t, 1 << 20> gathered;
uint32_t gatheredAddress = 0;
uint32_t gatheredLength = 0;

// The block being received: where its bytes go in `gathered`, its length, and how many
// bytes have come; no block is under way while blockLength is 0.
uint8_t* blockBytes = nullptr;
uint32_t blockLength = 0;
uint32_t blockReceived = 0;

void writeGathered() {
  if (gatheredLength == 0) return;
  ssize_t written = pwrite(outputFile, gathered.data(), gatheredLength,
                           static_cast<off_t>(gatheredAddress - origin));
  if (written != static_cast<ssize_t>(gatheredLength)) writeFailed = true;
  gatheredLength = 0;
}

// Makes room for a block in `gathered`, after what is there when it follows on.
void beginBlock(uint32_t address, uint32_t length) {
  if (address != gatheredAddress + gatheredLength || gatheredLength + length > gathered.size()) {
    writeGathered();
    gatheredAddress = address;
  }
  blockBytes = gathered.data() + gatheredLength;
  gatheredLength += length;
  blockLength = length;
  blockReceived = 0;
}

void receiveBytes(const uint8_t* bytes, uint32_t length) {
  uint32_t taken = blockLength - blockReceived < length ? blockLength - blockReceived : length;
  std::memcpy(blockBytes + blockReceived, bytes, taken);
  blockReceived += taken;
  if (blockReceived == blockLength) blockLength = 0;
}

uint32_t receivePacket(MPUSB_HANDLE, const void* data, uint32_t length, uint32_t* transferred,
                       uint32_t) {
  const auto* packet = static_cast<const uint8_t*>(data);
  *transferred = length;
  if (blockLength != 0) {
    receiveBytes(packet, length);
    return 1;
  }
  // A header: the empty block carries nothing.
  uint32_t address = getLe32(packet + BLOCK_ADDRESS_OFFSET);
  uint32_t blockSize = getLe32(packet + BLOCK_LENGTH_OFFSET);
  if (blockSize == 0) return 1;
  beginBlock(address, blockSize);
  receiveBytes(packet + BLOCK_DATA_OFFSET, static_cast<uint32_t>(BLOCK_HEADER_DATA_SIZE));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: hex_to_binary INPUT OUTPUT [ORIGIN]\n");
    return 2;
  }
  if (argc == 4) origin = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
  outputFile = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::FILE* input = std::fopen(argv[1], "r");
  if (outputFile < 0 || input == nullptr) {
    std::perror("hex_to_binary");
    return 1;
  }
  usbDriver = DriverTable{};
  usbDriver.MPUSBWrite = receivePacket;
  transferPass = passGeneration.load();
  imageBase = origin;
  HexStop stop;
  int32_t stoppedAt = downloadFile(input, stop);
  std::fclose(input);
  writeGathered();
  if (close(outputFile) != 0) writeFailed = true;
  if (stoppedAt != 0) {
    std::fprintf(stderr, "hex_to_binary: reading stopped at line %d\n", stoppedAt);
    return 1;
  }
  if (writeFailed) {
    std::fprintf(stderr, "hex_to_binary: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}

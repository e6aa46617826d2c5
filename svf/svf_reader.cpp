#include "svf/svf_reader.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/messages.h"
#include "common/narration.h"
#include "common/shared_state.h"
#include "common/wire.h"
#include "link/pipes.h"
#include "platform/files.h"

std::array<uint16_t, SVF_FIRST_WORDS> svfFirstBlock{};
std::array<uint16_t, SVF_SECOND_WORDS> svfSecondBlock{};

namespace {

constexpr size_t SVF_NAME_LIMIT = 63;

// State of one readSvfData call: its open file and the line read last.
std::FILE* svfFile = nullptr;
std::array<char, SVF_LINE_SIZE> svfLine{};

// A block's words on the wire, least significant byte first; sized for the larger block.
std::array<uint8_t, SVF_FIRST_WORDS * 2> svfWire{};

// Reads the next line (at most SVF_LINE_SIZE - 1 characters) into svfLine; false at the
// end of the file, where the buffer is left empty so that no stale line counts again.
bool readSvfLine() {
  if (std::fgets(svfLine.data(), static_cast<int>(svfLine.size()), svfFile) != nullptr) return true;
  svfLine[0] = '\0';
  return false;
}

bool lineIsMarker() {
  return std::strncmp(svfLine.data(), SVF_MARKER, SVF_MARKER_LENGTH) == 0;
}

// The base-16 number from SVF_VALUE_COLUMN on, cut to 16 bits. A line too short to reach
// the column gives 0. A value beyond the 32-bit range is clamped to it rather than to the
// range of long, whose width differs between systems, so a line gives the same word on
// every system.
uint16_t lineValue() {
  if (std::strlen(svfLine.data()) <= SVF_VALUE_COLUMN) return 0;
  long long value = std::strtoll(svfLine.data() + SVF_VALUE_COLUMN, nullptr, 16);
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  return static_cast<uint16_t>(static_cast<uint32_t>(value));
}

// Skips one line and reads the one after it; false when the file ended on the way.
bool readNextValueLine() {
  return readSvfLine() && readSvfLine();
}

void sendWords(const BulkOutWriter& bulk, std::span<const uint16_t> block) {
  for (size_t i = 0; i < block.size(); ++i) putLe16(svfWire.data() + 2 * i, block[i]);
  bulk.write(std::span<const uint8_t>(svfWire.data(), block.size() * 2));
}

}  // namespace

void readWordBlock(std::span<uint16_t> block) {
  bool haveLine = readNextValueLine();
  for (size_t i = 0; i < block.size() && haveLine; ++i) {
    block[i] = lineValue();
    haveLine = readNextValueLine();
  }
}

int32_t readSvfData() {
  // Only a regular file: a FIFO or a device could hold the request loop for good.
  svfFile = platformOpenRegularFile(transferName.data());
  if (svfFile == nullptr) {
    printMessage(Message::SvfFileOpenFailed, transferName.data());
    return 0;
  }
  bool firstPending = true;
  bool secondPending = true;
  // Further marker lines after both blocks are ignored, but the file is read to its end.
  for (bool haveLine = readSvfLine(); haveLine; haveLine = readSvfLine()) {
    if (firstPending && lineIsMarker()) {
      readWordBlock(svfFirstBlock);
      firstPending = false;
    }
    // The line that the first block left in the buffer is tested straight away.
    if (secondPending && lineIsMarker()) {
      readWordBlock(svfSecondBlock);
      secondPending = false;
    }
  }
  std::fclose(svfFile);
  svfFile = nullptr;
  return 1;
}

void handleSvfRequest(const RequestPacket& packet) {
  copyRequestText(packet, SVF_NAME_OFFSET, SVF_NAME_LIMIT, transferName);
  int32_t result = readSvfData();
  sendReplyWord(result);
  if (result == 0) {
    narrate(Verbosity::Events, "SVF request for %s: the file cannot be opened",
            transferName.data());
    return;
  }
  // One transfer: no block of a running download falls between the two. The request is
  // served on the pass that is current, which only this thread ends.
  sendOnBulkOut(passGeneration.load(), [](const BulkOutWriter& bulk) {
    sendWords(bulk, svfFirstBlock);
    sendWords(bulk, svfSecondBlock);
  });
  narrate(Verbosity::Events, "SVF request for %s: %u and %u words sent", transferName.data(),
          static_cast<unsigned>(svfFirstBlock.size()),
          static_cast<unsigned>(svfSecondBlock.size()));
}

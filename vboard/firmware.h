// The demonstration firmware of brine-board: a row of steps, each one exchange with the
// host. A later service adds its own step to the row.
#pragma once

#include <array>
#include <cstdio>
#include <span>
#include <string>

#include "vboard/virtual_board.h"

namespace vboard {

// The argument block as the board takes it apart.
struct StatusReply {
  uint8_t pendingFlag = 0;
  std::string programName;
  std::array<std::string, 4> arguments;
};

// Decodes the 64-byte block: fields back to back, each ending at its first zero byte.
StatusReply decodeStatusReply(std::span<const uint8_t> block);

struct FirmwareRun {
  Device& device;
  std::FILE* log;      // where the board tells what it does
  milliseconds wait;   // the time-out of every exchange
  StatusReply status;  // filled by the status step
  bool statusKnown = false;
  // The download step also tells how long the download took and a digest of what came.
  bool timeDownload = false;
};

// FNV-1a, 64 bits, over the blocks that carried data in address order: each one's
// address as 4 bytes, least significant first, then the bytes memory holds there. A
// benchmark compares it with the image it sent.
uint64_t memoryDigest(const MemoryMap& memory);

enum class StepResult { Done, Failed };
using FirmwareStep = StepResult (*)(FirmwareRun& run);

struct StepRow {
  const char* name;
  FirmwareStep run;
};

// Waits until the host has imported the board and reads its requests.
StepResult waitForHost(FirmwareRun& run);
// REQ_STATUS, then the 64-byte argument block.
StepResult askStatus(FirmwareRun& run);
// When the status owes a download: REQ_DOWNLOAD of the program name's hex file with the
// sample program's base, then every block to the empty one, each byte of the sample
// program checked.
StepResult downloadProgram(FirmwareRun& run);
// REQ_PRINT of the program name and each argument given.
StepResult printArguments(FirmwareRun& run);
// Creates a file on the host in text mode, writes a line, reads it back and closes it.
StepResult fileRoundTrip(FirmwareRun& run);
// The text of printPercentText.
extern const char* const PERCENT_TEXT;

// REQ_PRINT of a text with '%' in it, which the host prints as it stands.
StepResult printPercentText(FirmwareRun& run);
// REQ_KEY, then the 4-byte key event: the host never waits for a key.
StepResult pollKeyboard(FirmwareRun& run);
// REQ_FLUSH: the printed text appears on the host's console now.
StepResult flushOutput(FirmwareRun& run);
// REQ_END.
StepResult endRun(FirmwareRun& run);

// In the order the board runs them.
constexpr StepRow DEMO_STEPS[] = {
    {"wait for the host", waitForHost},
    {"ask for the status", askStatus},
    {"download the program", downloadProgram},
    {"print the arguments", printArguments},
    {"file round trip", fileRoundTrip},
    {"print a text with a percent sign", printPercentText},
    {"poll the keyboard", pollKeyboard},
    {"flush the output", flushOutput},
    {"end the run", endRun},
};

// Runs the steps in order and stops at the first that fails; true when all were done.
bool runFirmware(FirmwareRun& run, std::span<const StepRow> steps);

}  // namespace vboard

// brine-board --replay: the board's side of a recorded session played against a host
// started as usual. The board sends the recorded requests and data in order, each only
// once the host has given everything that came before it in the trace, and compares each
// reply and each block with the recorded one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "vboard/virtual_board.h"

namespace vboard {

struct ReplayOptions {
  std::string tracePath;
  uint64_t startFrame = 1;      // the replay begins with the first request from this frame
  bool ignoreConsole = false;   // typed lines and key events may differ
  bool ignoreFileData = false;  // the data of file reads may differ (not their length)
  milliseconds wait{60000};     // how long the host may take for each thing it owes
};

// Plays the trace on the device; the outcome goes to `out` (the matched counts) or to
// `errors` (the first difference, or why the trace cannot be played). Gives the exit
// status: 0 when everything matched, 1 otherwise.
int replayTrace(Device& device, const ReplayOptions& options, std::FILE* out, std::FILE* errors);

}  // namespace vboard

// The small program that the demonstration downloads: what brine-sample-hex writes as a
// hex file and what the board's firmware checks byte for byte after the download.
#pragma once

#include <cstdint>
#include <vector>

namespace vboard {

constexpr uint32_t SAMPLE_PROGRAM_BASE = 0x9D000000;  // program memory: the image window
constexpr uint32_t SAMPLE_BOOT_BASE = 0xBFC00000;     // boot memory: outside the window

struct SampleSegment {
  uint32_t base;
  std::vector<uint8_t> bytes;
};

// Program memory first, then boot memory.
std::vector<SampleSegment> sampleProgram();

}  // namespace vboard

#include "vboard/sample_program.h"

#include <string>

namespace vboard {

namespace {

std::vector<uint8_t> words(const std::vector<uint32_t>& values) {
  std::vector<uint8_t> bytes;
  for (uint32_t v : values) {
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(v >> (8 * k)));
  }
  return bytes;
}

}  // namespace

std::vector<SampleSegment> sampleProgram() {
  // Program memory: a greeting, then a table of 64 numbered words.
  std::string greeting = "QUAYLINK sample program";
  std::vector<uint8_t> program(greeting.begin(), greeting.end());
  program.resize(32, 0);
  std::vector<uint32_t> table;
  for (uint32_t k = 0; k < 64; ++k) table.push_back(0xA5000000u | k);
  std::vector<uint8_t> tableBytes = words(table);
  program.insert(program.end(), tableBytes.begin(), tableBytes.end());
  // Boot memory: a jump to the program and its delay slot.
  return {{SAMPLE_PROGRAM_BASE, program},
          {SAMPLE_BOOT_BASE, words({0x0F400000, 0x00000000, 0x00000000, 0x00000000})}};
}

}  // namespace vboard

// brine-sample-hex: writes the small program that the demonstration downloads, as an
// Intel HEX file: a start-up word block in boot memory and a numbered table in program
// memory, each behind its extended linear address record.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vboard/sample_program.h"

namespace {

constexpr size_t RECORD_DATA = 16;

void writeRecord(std::FILE* out, uint8_t type, uint16_t offset, const std::vector<uint8_t>& data) {
  uint8_t sum = static_cast<uint8_t>(data.size() + (offset >> 8) + (offset & 0xff) + type);
  std::fprintf(out, ":%02X%04X%02X", static_cast<unsigned>(data.size()), offset, type);
  for (uint8_t byte : data) {
    std::fprintf(out, "%02X", byte);
    sum = static_cast<uint8_t>(sum + byte);
  }
  std::fprintf(out, "%02X\n", static_cast<uint8_t>(-sum) & 0xff);
}

void writeSegment(std::FILE* out, uint32_t base, const std::vector<uint8_t>& bytes) {
  writeRecord(out, 4, 0, {static_cast<uint8_t>(base >> 24), static_cast<uint8_t>(base >> 16)});
  for (size_t at = 0; at < bytes.size(); at += RECORD_DATA) {
    std::vector<uint8_t> row(
        bytes.begin() + static_cast<std::ptrdiff_t>(at),
        bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at + RECORD_DATA, bytes.size())));
    writeRecord(out, 0, static_cast<uint16_t>((base & 0xffff) + at), row);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: brine-sample-hex OUTPUT.hex\n", stderr);
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  for (const vboard::SampleSegment& segment : vboard::sampleProgram()) {
    writeSegment(out, segment.base, segment.bytes);
  }
  writeRecord(out, 1, 0, {});
  return std::fclose(out) == 0 ? 0 : 1;
}

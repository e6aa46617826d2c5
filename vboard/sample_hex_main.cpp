// brine-sample-hex: writes the small program that the demonstration downloads, as an
// Intel HEX file: a start-up word block in boot memory and a numbered table in program
// memory, each behind its extended linear address record.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr uint32_t PROGRAM_BASE = 0x9D000000;
constexpr uint32_t BOOT_BASE = 0xBFC00000;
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

std::vector<uint8_t> words(const std::vector<uint32_t>& values) {
  std::vector<uint8_t> bytes;
  for (uint32_t v : values) {
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(v >> (8 * k)));
  }
  return bytes;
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
  // Program memory: a greeting, then a table of 64 numbered words.
  std::string greeting = "QUAYLINK sample program";
  std::vector<uint8_t> program(greeting.begin(), greeting.end());
  program.resize(32, 0);
  std::vector<uint32_t> table;
  for (uint32_t k = 0; k < 64; ++k) table.push_back(0xA5000000u | k);
  std::vector<uint8_t> tableBytes = words(table);
  program.insert(program.end(), tableBytes.begin(), tableBytes.end());
  writeSegment(out, PROGRAM_BASE, program);
  // Boot memory: a jump to the program and its delay slot.
  writeSegment(out, BOOT_BASE, words({0x0F400000, 0x00000000, 0x00000000, 0x00000000}));
  writeRecord(out, 1, 0, {});
  return std::fclose(out) == 0 ? 0 : 1;
}

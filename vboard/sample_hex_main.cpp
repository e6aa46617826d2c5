// brine-sample-hex: writes the small program that the demonstration downloads, as an
// Intel HEX file: a start-up word block in boot memory and a numbered table in program
// memory, each behind its extended linear address record.
#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vboard/sample_program.h"

namespace {

constexpr size_t RECORD_DATA = 16;
constexpr const char* VERSION_TEXT = "1.01";

constexpr const char* USAGE =
    "Usage: brine-sample-hex OUTPUT.hex\n"
    "Writes the demonstration's sample program as an Intel HEX file: a start-up block\n"
    "in boot memory and a numbered table in program memory. The virtual board checks\n"
    "every byte of it when the host downloads it.\n"
    "\n"
    "  -h, --help     show this text and exit\n"
    "  -V, --version  show the version and exit\n";

constexpr option OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The output file's name, or nullptr with the exit status in `status`.
const char* parseCommandLine(int argc, char** argv, int& status) {
  for (;;) {
    int option = getopt_long(argc, argv, "hV", OPTIONS, nullptr);
    if (option == -1) break;
    status = 0;
    if (option == 'h') {
      std::fputs(USAGE, stdout);
    } else if (option == 'V') {
      std::printf("brine-sample-hex %s\n", VERSION_TEXT);
    } else {
      std::fputs("Try 'brine-sample-hex --help' for more information.\n", stderr);
      status = 2;
    }
    return nullptr;
  }
  if (argc - optind != 1) {
    std::fputs("brine-sample-hex: one output file is needed\n", stderr);
    std::fputs("Try 'brine-sample-hex --help' for more information.\n", stderr);
    status = 2;
    return nullptr;
  }
  return argv[optind];
}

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
  int status = 0;
  const char* name = parseCommandLine(argc, argv, status);
  if (name == nullptr) return status;
  std::FILE* out = std::fopen(name, "w");
  if (out == nullptr) {
    std::fprintf(stderr, "brine-sample-hex: cannot create %s: %s\n", name, std::strerror(errno));
    return 1;
  }
  for (const vboard::SampleSegment& segment : vboard::sampleProgram()) {
    writeSegment(out, segment.base, segment.bytes);
  }
  writeRecord(out, 1, 0, {});
  bool written = std::ferror(out) == 0;
  if (std::fclose(out) != 0) written = false;
  if (!written) {
    std::fprintf(stderr, "brine-sample-hex: cannot write %s: %s\n", name, std::strerror(errno));
    return 1;
  }
  return 0;
}

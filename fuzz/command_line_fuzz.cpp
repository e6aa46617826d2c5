// The command line taken apart from arbitrary words: the hex base name always fits its
// buffer with its terminator, and the argument block is built within its fields.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/shared_state.h"
#include "link/pipes.h"
#include "startup/command_line.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The usage text of a refused start is not the fuzzer's business.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Words are separated by zero bytes, as the system hands them over.
  std::vector<std::string> words(1);
  for (size_t i = 0; i < size && words.size() <= 8; ++i) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back().push_back(static_cast<char>(data[i]));
    }
  }
  std::vector<const char*> argv;
  for (const std::string& word : words) argv.push_back(word.c_str());
  devMode = 0;
  hexBaseName.fill('x');
  int count = static_cast<int>(argv.size());
  int first = parseCommandLine(count, argv.data());
  if (first < 0) return 0;
  if (std::memchr(hexBaseName.data(), 0, hexBaseName.size()) == nullptr) std::abort();
  if (first > count + 1 || devMode > 1) std::abort();
  buildArgBlock(count, argv.data(), first);
  std::array<uint8_t, ARG_BLOCK_SIZE> wire = encodeArgBlock(argBlock);
  if (wire[0] != 0) std::abort();
  return 0;
}

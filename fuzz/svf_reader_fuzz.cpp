// The SVF reader on arbitrary file contents: no read outside its line buffer or blocks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_folder.h"
#include "link/pipes.h"
#include "service/request_loop.h"
#include "svf/svf_reader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!fuzz::makeWorkFolder()) std::abort();
  std::strcpy(transferName.data(), "input.svf");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InsideWorkFolder inside;
  std::FILE* file = std::fopen("input.svf", "wb");
  if (file == nullptr) std::abort();
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  if (readSvfData() != 1) std::abort();
  return 0;
}

// brine-board --replay reads any file it is given as a trace: arbitrary bytes make a
// script or a reason, never a read outside the input, and every step's bytes lie within
// what the trace held.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "vboard/trace_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> trace(data, size);
  for (uint64_t start : {uint64_t{1}, uint64_t{20}}) {
    std::string why;
    std::optional<vboard::Script> script = vboard::readScript(trace, start, &why);
    if (!script) {
      if (why.empty()) std::abort();
      continue;
    }
    size_t total = 0;
    for (const vboard::ScriptStep& step : script->steps) {
      total += step.bytes.size();
      if (step.kind == vboard::StepKind::Request) vboard::describeRequest(step.bytes);
      if (step.frame == 0 || step.frame > script->frames) std::abort();
    }
    if (total > size) std::abort();
  }
  return 0;
}

#include "vboard/trace_replay.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <vector>

#include "common/board_requests.h"
#include "common/protocol.h"
#include "common/wire.h"
#include "vboard/trace_script.h"

namespace vboard {

namespace {

constexpr size_t SHOWN_BYTES = 8;  // of a difference, from its first differing byte
constexpr size_t LINE_LIMIT = 4096;
constexpr milliseconds END_WAIT{2000};

struct ArgField {
  const char* name;
  size_t offset;
  size_t size;
};
constexpr ArgField ARG_FIELDS[] = {{"pendingFlag", 0, 1}, {"programName", 1, 12}, {"arg1", 13, 21},
                                   {"arg2", 34, 10},      {"arg3", 44, 10},       {"arg4", 54, 10}};

struct Replay {
  Device& device;
  const ReplayOptions& options;
  std::FILE* errors;
  // The request each reply and block is told against.
  std::map<uint32_t, std::string> requestText;
  std::map<uint32_t, uint64_t> requestFrame;
  std::map<int32_t, int32_t> descriptors;  // recorded descriptor -> the host's
  uint64_t requests = 0, replies = 0, blocks = 0, bytes = 0;
};

std::string hexBytes(std::span<const uint8_t> bytes, size_t from) {
  std::string text;
  size_t end = std::min(bytes.size(), from + SHOWN_BYTES);
  for (size_t i = from; i < end; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%s%02x", text.empty() ? "" : " ", bytes[i]);
    text += pair;
  }
  if (end < bytes.size()) text += " ...";
  return text.empty() ? "nothing" : text;
}

std::optional<size_t> firstDifference(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return i;
  }
  if (a.size() != b.size()) return common;
  return std::nullopt;
}

void sayRequestDifference(Replay& r, const ScriptStep& step, const std::string& field,
                          const std::string& recorded, const std::string& actual) {
  std::fprintf(r.errors,
               "brine-board: replay differs at request %u (frame %llu, %s): %s: recorded %s, "
               "actual %s\n",
               step.request, static_cast<unsigned long long>(r.requestFrame[step.request]),
               r.requestText[step.request].c_str(), field.c_str(), recorded.c_str(),
               actual.c_str());
}

std::string wordText(std::span<const uint8_t> word) {
  return hexBytes(word, 0) + " (" + std::to_string(getLeSigned32(word.data())) + ")";
}

// The field of a reply that holds byte `at`.
std::string replyField(uint8_t code, size_t at) {
  if (code == REQ_STATUS) {
    for (const ArgField& field : ARG_FIELDS) {
      if (at < field.offset + field.size) return std::string("argument block ") + field.name;
    }
  }
  if (code == REQ_KEY)
    return at < 2 ? "control-key state" : at == 2 ? "key down" : "virtual-key code";
  if (code == REQ_GETS) return "line typed, byte " + std::to_string(at);
  return "data byte " + std::to_string(at);
}

bool compareWord(Replay& r, const ScriptStep& step, const std::vector<uint8_t>& actual) {
  int32_t recorded = getLeSigned32(step.bytes.data());
  int32_t got = getLeSigned32(actual.data());
  // A file's descriptor is the host's to choose: later requests use the host's number.
  if (step.code == REQ_OPEN && recorded >= 0 && got >= 0) {
    r.descriptors[recorded] = got;
    return true;
  }
  if (recorded == got) return true;
  sayRequestDifference(r, step, "reply word", wordText(step.bytes), wordText(actual));
  return false;
}

std::optional<std::vector<uint8_t>> readLine(Replay& r) {
  std::vector<uint8_t> line;
  while (line.size() < LINE_LIMIT) {
    std::optional<Bytes> next = r.device.readReply(1, r.options.wait);
    if (!next) return std::nullopt;
    line.push_back((*next)[0]);
    if (line.back() == 0) return line;
  }
  return line;
}

bool expectReply(Replay& r, const ScriptStep& step) {
  std::optional<Bytes> actual =
      step.code == REQ_GETS ? readLine(r) : r.device.readReply(step.bytes.size(), r.options.wait);
  if (!actual) {
    sayRequestDifference(r, step, "reply", hexBytes(step.bytes, 0),
                         "nothing within " + std::to_string(r.options.wait.count()) + " ms (" +
                             std::to_string(r.device.unreadBytes(1)) + " bytes)");
    return false;
  }
  ++r.replies;
  r.bytes += actual->size();
  bool console = step.code == REQ_GETS || step.code == REQ_KEY;
  if ((console && r.options.ignoreConsole) || (step.code == REQ_READ && r.options.ignoreFileData)) {
    return true;
  }
  bool word = step.code == REQ_OPEN || step.code == REQ_CLOSE || step.code == REQ_SEEK ||
              step.code == REQ_SVF;
  if (word) return compareWord(r, step, *actual);
  std::optional<size_t> at = firstDifference(step.bytes, *actual);
  if (!at) return true;
  sayRequestDifference(r, step,
                       replyField(step.code, *at) + " (reply byte " + std::to_string(*at) + ")",
                       hexBytes(step.bytes, *at), hexBytes(*actual, *at));
  return false;
}

// The request as the host is to get it: recorded descriptors become the host's own.
Bytes requestToSend(Replay& r, const ScriptStep& step) {
  Bytes bytes = step.bytes;
  bool usesDescriptor = step.code == REQ_CLOSE || step.code == REQ_READ || step.code == REQ_WRITE ||
                        step.code == REQ_SEEK;
  if (usesDescriptor && bytes.size() >= PACKET_SIZE) {
    auto found = r.descriptors.find(getLeSigned32(bytes.data() + REQUEST_DESCRIPTOR_OFFSET));
    if (found != r.descriptors.end()) {
      putLe32(bytes.data() + REQUEST_DESCRIPTOR_OFFSET, static_cast<uint32_t>(found->second));
    }
  }
  return bytes;
}

bool sendToHost(Replay& r, const ScriptStep& step) {
  if (step.kind == StepKind::Request) {
    r.requestText[step.request] = describeRequest(step.bytes);
    r.requestFrame[step.request] = step.frame;
    ++r.requests;
  }
  if (r.device.send(1, requestToSend(r, step), r.options.wait)) return true;
  std::fprintf(r.errors,
               "brine-board: replay stopped at request %u (frame %llu, %s): the host did not "
               "read it within %lld ms\n",
               step.request, static_cast<unsigned long long>(step.frame),
               describeRequest(step.bytes).c_str(), static_cast<long long>(r.options.wait.count()));
  return false;
}

void sayBlockDifference(Replay& r, const ScriptStep& step, const std::string& field,
                        const std::string& recorded, const std::string& actual) {
  char block[96];
  std::snprintf(block, sizeof block, "block %u (frame %llu, 0x%08X + %u)", step.block,
                static_cast<unsigned long long>(step.frame), step.address, step.length);
  std::fprintf(r.errors, "brine-board: replay differs at %s: %s: recorded %s, actual %s\n", block,
               field.c_str(), recorded.c_str(), actual.c_str());
}

std::string hexWord(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

bool expectBlock(Replay& r, const ScriptStep& step) {
  std::optional<Block> actual = receiveBlock(r.device, r.options.wait);
  if (!actual) {
    sayBlockDifference(r, step, "block", "a block",
                       "nothing within " + std::to_string(r.options.wait.count()) + " ms");
    return false;
  }
  ++r.blocks;
  r.bytes += actual->data.size();
  if (actual->address != step.address) {
    sayBlockDifference(r, step, "address", hexWord(step.address), hexWord(actual->address));
    return false;
  }
  if (actual->data.size() != step.length) {
    sayBlockDifference(r, step, "length", std::to_string(step.length),
                       std::to_string(actual->data.size()));
    return false;
  }
  std::optional<size_t> at = firstDifference(step.bytes, actual->data);
  if (!at) return true;
  sayBlockDifference(r, step,
                     "data byte " + std::to_string(*at) + " (address " +
                         hexWord(step.address + static_cast<uint32_t>(*at)) + ")",
                     hexBytes(step.bytes, *at), hexBytes(actual->data, *at));
  return false;
}

bool expectSvfWords(Replay& r, const ScriptStep& step) {
  std::optional<Bytes> actual = r.device.takeBulk(step.bytes.size(), r.options.wait);
  std::string field = "SVF word block " + std::to_string(step.block);
  if (!actual) {
    sayRequestDifference(r, step, field, std::to_string(step.bytes.size()) + " bytes",
                         "nothing within " + std::to_string(r.options.wait.count()) + " ms");
    return false;
  }
  r.bytes += actual->size();
  std::optional<size_t> at = firstDifference(step.bytes, *actual);
  if (!at) return true;
  sayRequestDifference(r, step, field + ", word " + std::to_string(*at / 2),
                       hexBytes(step.bytes, *at & ~size_t{1}), hexBytes(*actual, *at & ~size_t{1}));
  return false;
}

bool playStep(Replay& r, const ScriptStep& step) {
  switch (step.kind) {
    case StepKind::Request:
    case StepKind::WriteData:
      return sendToHost(r, step);
    case StepKind::Reply:
      return expectReply(r, step);
    case StepKind::Block:
      return expectBlock(r, step);
    case StepKind::SvfWords:
      return expectSvfWords(r, step);
  }
  return false;
}

// After the recorded end of the run the host owes nothing more: what it still sent is a
// difference too.
bool nothingMore(Replay& r, const Script& script) {
  bool ended = !script.steps.empty() && script.steps.back().kind == StepKind::Request &&
               script.steps.back().code == REQ_END;
  if (!ended || !r.device.waitForRelease(r.options.wait)) return true;
  for (uint8_t endpoint : {uint8_t{1}, uint8_t{2}}) {
    size_t extra = r.device.unreadBytes(endpoint);
    if (extra == 0) continue;
    std::fprintf(r.errors,
                 "brine-board: replay differs after the run's end: the host sent %zu bytes on "
                 "endpoint %u that the trace does not hold\n",
                 extra, endpoint);
    return false;
  }
  return true;
}

std::optional<std::vector<uint8_t>> readTrace(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

}  // namespace

int replayTrace(Device& device, const ReplayOptions& options, std::FILE* out, std::FILE* errors) {
  std::optional<std::vector<uint8_t>> trace = readTrace(options.tracePath);
  if (!trace) {
    std::fprintf(errors, "brine-board: cannot read the trace %s\n", options.tracePath.c_str());
    return 1;
  }
  std::string why;
  std::optional<Script> script = readScript(*trace, options.startFrame, &why);
  if (!script) {
    std::fprintf(errors, "brine-board: cannot replay %s: %s\n", options.tracePath.c_str(),
                 why.c_str());
    return 1;
  }
  if (!device.waitForPendingRead(1, options.wait)) {
    std::fprintf(errors, "brine-board: no host came to read requests within %lld ms\n",
                 static_cast<long long>(options.wait.count()));
    return 1;
  }
  Replay r{device, options, errors, {}, {}, {}};
  for (const ScriptStep& step : script->steps) {
    if (playStep(r, step)) continue;
    // The run is over: the host ends as after the board's REQ_END, not searching on.
    device.sendRequest(board_requests::request(REQ_END), END_WAIT);
    return 1;
  }
  if (!nothingMore(r, *script)) return 1;
  std::fprintf(
      out, "brine-board: replay matched: %llu requests, %llu replies, %llu blocks, %llu bytes",
      static_cast<unsigned long long>(r.requests), static_cast<unsigned long long>(r.replies),
      static_cast<unsigned long long>(r.blocks), static_cast<unsigned long long>(r.bytes));
  if (script->passEndFrame != 0) {
    std::fprintf(out, "; the recorded pass ended at frame %llu (the board went away)",
                 static_cast<unsigned long long>(script->passEndFrame));
  }
  std::fprintf(out, "\n");
  return 0;
}

}  // namespace vboard

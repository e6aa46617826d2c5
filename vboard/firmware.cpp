/*
 * Plays the board's part of a session with the host, one step after another, and logs what
 * happens. runFirmware walks a table of steps and stops at the first that fails. Most steps send a
 * request on endpoint 1 and, where an answer is due, read a fixed number of bytes back and judge
 * them. The steps share a FirmwareRun with the device, the log, the time-out and the decoded
 * status. askStatus has to succeed before downloadProgram or printArguments, which fail without
 * that status.
 */
#include "vboard/firmware.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "common/board_requests.h"
#include "common/wire.h"
#include "vboard/sample_program.h"

namespace vboard {

namespace {

using board_requests::downloadRequest;
using board_requests::fileRequest;
using board_requests::openRequest;
using board_requests::printRequest;
using board_requests::request;

// The fields follow a flag byte without gaps, so they start at offsets 1, 13, 34, 44 and 54 and
// end at 64.
constexpr size_t ARG_FIELD_SIZES[] = {12, 21, 10, 10, 10};  // program name, arguments 1 to 4
constexpr size_t KEY_EVENT_SIZE = 4;

// Text ends at the first zero byte; a field with no zero is taken at its full size, so nothing
// past it is read.
std::string fieldText(const uint8_t* field, size_t size) {
  size_t length = static_cast<size_t>(std::find(field, field + size, 0) - field);
  return std::string(reinterpret_cast<const char*>(field), length);
}

}  // namespace

// Folds each block's address and bytes into one 64-bit number, so that two downloads can be
// compared by a single log value. The arithmetic wraps by design. Block borders count: the same
// bytes split into other blocks give another digest.
uint64_t memoryDigest(const MemoryMap& memory) {
  constexpr uint64_t OFFSET_BASIS = 0xcbf29ce484222325u;
  constexpr uint64_t PRIME = 0x100000001b3u;
  uint64_t digest = OFFSET_BASIS;
  auto mix = [&](uint8_t byte) { digest = (digest ^ byte) * PRIME; };
  std::vector<BlockArrival> blocks = memory.arrivals();
  // An empty block carries no data, but its address would otherwise change the digest.
  std::erase_if(blocks, [](const BlockArrival& b) { return b.length == 0; });
  // Mixing depends on order, so sorting by address keeps the order in which blocks arrived out of
  // the result.
  std::sort(blocks.begin(), blocks.end(),
            [](const BlockArrival& a, const BlockArrival& b) { return a.address < b.address; });
  for (const BlockArrival& block : blocks) {
    // The address goes in low byte first, 0x00001234 as 34 12 00 00, whatever the byte order of
    // the machine.
    for (int k = 0; k < 4; ++k) mix(static_cast<uint8_t>(block.address >> (8 * k)));
    for (uint8_t byte : memory.read(block.address, block.length)) mix(byte);
  }
  return digest;
}

// Holds conversions that a printf would act on if it got this as its format, so it may only be
// passed as an argument, as printPercentText does for the log.
const char* const PERCENT_TEXT = "100% printed as it stands: %d %s %n\n";

// A block that is too short gives a default reply and no error, so the caller must make sure of
// the size; askStatus reads exactly ARG_BLOCK_SIZE bytes.
StatusReply decodeStatusReply(std::span<const uint8_t> block) {
  StatusReply reply;
  if (block.size() < ARG_BLOCK_SIZE) return reply;
  reply.pendingFlag = block[0];
  size_t offset = 1;
  for (size_t k = 0; k < std::size(ARG_FIELD_SIZES); ++k) {
    std::string text = fieldText(block.data() + offset, ARG_FIELD_SIZES[k]);
    if (k == 0) {
      reply.programName = text;
    } else {
      // Field 0 is the program name, so argument 1 is field 1 and lands at index 0.
      reply.arguments[k - 1] = text;
    }
    offset += ARG_FIELD_SIZES[k];
  }
  return reply;
}

// A read pending on endpoint 1 is the sign that a host is there to take requests; nothing is sent
// to find out.
StepResult waitForHost(FirmwareRun& run) {
  if (!run.device.waitForPendingRead(1, run.wait)) {
    std::fprintf(run.log, "[board] no host came to read requests\n");
    return StepResult::Failed;
  }
  std::fprintf(run.log, "[board] the host has opened the board\n");
  return StepResult::Done;
}

StepResult askStatus(FirmwareRun& run) {
  std::fprintf(run.log, "[board] REQ_STATUS\n");
  if (!run.device.sendRequest(request(REQ_STATUS), run.wait)) return StepResult::Failed;
  std::optional<Bytes> block = run.device.readReply(ARG_BLOCK_SIZE, run.wait);
  if (!block) {
    std::fprintf(run.log, "[board] no argument block came back\n");
    return StepResult::Failed;
  }
  run.status = decodeStatusReply(*block);
  // Set only after a full block was decoded; a failed request leaves the earlier status as it was.
  run.statusKnown = true;
  std::fprintf(run.log, "[board] argument block: download pending %u, program \"%s\"",
               run.status.pendingFlag, run.status.programName.c_str());
  for (const std::string& argument : run.status.arguments) {
    if (!argument.empty()) std::fprintf(run.log, ", \"%s\"", argument.c_str());
  }
  std::fprintf(run.log, "\n");
  return StepResult::Done;
}

// Asks for the program named in the status, receives it and compares it with the built-in sample.
// Owing no download counts as success.
StepResult downloadProgram(FirmwareRun& run) {
  if (!run.statusKnown) return StepResult::Failed;
  if (run.status.pendingFlag == 0) {
    std::fprintf(run.log, "[board] no download owed\n");
    return StepResult::Done;
  }
  std::string name = run.status.programName + ".hex";
  std::fprintf(run.log, "[board] REQ_DOWNLOAD %s at 0x%08X\n", name.c_str(), SAMPLE_PROGRAM_BASE);
  if (!run.device.sendRequest(downloadRequest(SAMPLE_PROGRAM_BASE, name), run.wait)) {
    return StepResult::Failed;
  }
  // From the moment the host has taken the request: it may have paused after the status.
  auto start = std::chrono::steady_clock::now();
  std::optional<MemoryMap> memory = receiveDownload(run.device, run.wait);
  if (!memory) {
    std::fprintf(run.log, "[board] the download did not reach its empty block\n");
    return StepResult::Failed;
  }
  if (run.timeDownload) {
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::fprintf(run.log, "[board] download time %.3f ms, %zu bytes, digest %016llx\n",
                 took.count(), memory->byteCount(),
                 static_cast<unsigned long long>(memoryDigest(*memory)));
  }
  size_t checked = 0;
  for (const SampleSegment& segment : sampleProgram()) {
    // Only the sample's own segments are compared, so extra bytes at other addresses do not fail
    // the step. The digest above is logged and not judged.
    if (memory->read(segment.base, segment.bytes.size()) != segment.bytes) {
      std::fprintf(run.log, "[board] the bytes at 0x%08X differ from the sample program\n",
                   segment.base);
      return StepResult::Failed;
    }
    checked += segment.bytes.size();
  }
  std::fprintf(run.log, "[board] %zu blocks downloaded, all %zu bytes of the program checked\n",
               memory->arrivals().size(), checked);
  return StepResult::Done;
}

// Builds all lines first, then sends each as a print request of its own; the first one the host
// does not take in time ends the step.
StepResult printArguments(FirmwareRun& run) {
  if (!run.statusKnown) return StepResult::Failed;
  std::vector<std::string> lines = {"program name: " + run.status.programName + "\n"};
  for (size_t k = 0; k < run.status.arguments.size(); ++k) {
    // Empty arguments are left out but keep their number: with the first and third set, the lines
    // read argument 1 and argument 3.
    if (run.status.arguments[k].empty()) continue;
    // Appended piece by piece: GCC 12 for 32-bit Windows warns of an overlap, wrongly,
    // in a chain of operator+.
    std::string& line = lines.emplace_back("argument ");
    line.append(std::to_string(k + 1)).append(": ").append(run.status.arguments[k]).append("\n");
  }
  for (const std::string& line : lines) {
    std::fprintf(run.log, "[board] REQ_PRINT %s", line.c_str());
    if (!run.device.sendRequest(printRequest(line), run.wait)) return StepResult::Failed;
  }
  return StepResult::Done;
}

namespace {

constexpr const char* ROUND_TRIP_FILE = "brine-board.txt";
constexpr const char* ROUND_TRIP_LINE = "written by the board\n";

// Sends a request that answers with a reply word; INT32_MIN when none came.
int32_t askWord(FirmwareRun& run, const RequestPacket& packet) {
  if (!run.device.sendRequest(packet, run.wait)) return INT32_MIN;
  std::optional<Bytes> word = run.device.readReply(REPLY_WORD_SIZE, run.wait);
  // INT32_MIN is negative and no valid answer to any request here, so the callers' checks for a
  // descriptor, size or zero reject it without a separate test.
  return word ? getLeSigned32(word->data()) : INT32_MIN;
}

}  // namespace

// Writes one line to a file on the host, checks the file's size, reads the line back and closes
// the file. Every answer comes on endpoint 1, so each has to be read in full before the next
// request's answer.
StepResult fileRoundTrip(FirmwareRun& run) {
  // Text mode.
  int32_t fd =
      askWord(run, openRequest(OPEN_ACCESS_BOTH | OPEN_CREATE | OPEN_TRUNCATE, ROUND_TRIP_FILE));
  std::fprintf(run.log, "[board] REQ_OPEN %s: descriptor %d\n", ROUND_TRIP_FILE, fd);
  if (fd < 0) return StepResult::Failed;

  std::string line = ROUND_TRIP_LINE;
  Bytes data(line.begin(), line.end());
  // The request announces the length and the data follows as a second send. Since sendRequest
  // returns only once the host has read the request, the two cannot run together in one read.
  if (!run.device.sendRequest(fileRequest(REQ_WRITE, fd, static_cast<uint32_t>(data.size())),
                              run.wait) ||
      !run.device.send(1, data, run.wait)) {
    return StepResult::Failed;
  }
  // Text mode: the line's LF is CR LF in the file.
  int32_t size = askWord(run, fileRequest(REQ_SEEK, fd, 0, 2));
  // Besides giving the start position to check, this moves back from the end, without which the
  // read below would find nothing.
  int32_t start = askWord(run, fileRequest(REQ_SEEK, fd, 0, 0));
  std::fprintf(run.log, "[board] wrote %zu bytes, the file holds %d\n", data.size(), size);
  // The line has 21 bytes, so the file should hold 22. A seek that got no answer fails here as
  // well.
  if (size != static_cast<int32_t>(data.size() + 1) || start != 0) return StepResult::Failed;

  // One byte more than the line: the Windows C library leaves a CR LF that ends a read of
  // a disk file to the next read, so the line's own pair must lie inside this one.
  size_t asked = data.size() + 1;
  if (!run.device.sendRequest(fileRequest(REQ_READ, fd, static_cast<uint32_t>(asked)), run.wait)) {
    return StepResult::Failed;
  }
  std::optional<Bytes> back = run.device.readReply(asked, run.wait);
  bool same = back && std::equal(data.begin(), data.end(), back->begin());
  std::fprintf(run.log, "[board] read back %s\n", same ? "the same line" : "something else");
  // Closed before the result is judged, so a line that differs does not leave the file open.
  int32_t closed = askWord(run, fileRequest(REQ_CLOSE, fd, 0));
  return same && closed == 0 ? StepResult::Done : StepResult::Failed;
}

StepResult printPercentText(FirmwareRun& run) {
  std::fprintf(run.log, "[board] REQ_PRINT %s", PERCENT_TEXT);
  return run.device.sendRequest(printRequest(PERCENT_TEXT), run.wait) ? StepResult::Done
                                                                      : StepResult::Failed;
}

// Asks once for a key event; having no key waiting is a normal answer and the step still succeeds.
StepResult pollKeyboard(FirmwareRun& run) {
  std::fprintf(run.log, "[board] REQ_KEY\n");
  if (!run.device.sendRequest(request(REQ_KEY), run.wait)) return StepResult::Failed;
  std::optional<Bytes> event = run.device.readReply(KEY_EVENT_SIZE, run.wait);
  if (!event) {
    std::fprintf(run.log, "[board] no key event came back\n");
    return StepResult::Failed;
  }
  const Bytes& e = *event;
  // Four zero bytes mean that no key was waiting.
  if (e == Bytes(KEY_EVENT_SIZE, 0)) {
    std::fprintf(run.log, "[board] no key was waiting\n");
  } else {
    // Bytes 0 and 1 are the control keys, low byte first, byte 2 tells pressed from released and
    // byte 3 is the key: 01 02 01 41 logs key 0x41 pressed, control keys 0x0201.
    std::fprintf(run.log, "[board] key 0x%02x %s, control keys 0x%04x\n", e[3],
                 e[2] != 0 ? "pressed" : "released", static_cast<unsigned>(e[0] | e[1] << 8));
  }
  return StepResult::Done;
}

// No answer is read, so success means only that the host has taken the request; the same holds for
// endRun.
StepResult flushOutput(FirmwareRun& run) {
  std::fprintf(run.log, "[board] REQ_FLUSH\n");
  return run.device.sendRequest(request(REQ_FLUSH), run.wait) ? StepResult::Done
                                                              : StepResult::Failed;
}

StepResult endRun(FirmwareRun& run) {
  std::fprintf(run.log, "[board] REQ_END\n");
  return run.device.sendRequest(request(REQ_END), run.wait) ? StepResult::Done : StepResult::Failed;
}

// Runs the steps in table order, since later ones may need what earlier ones stored in run. An
// empty table succeeds.
bool runFirmware(FirmwareRun& run, std::span<const StepRow> steps) {
  for (const StepRow& step : steps) {
    // Flushed before each step, so the log is complete up to there even if the step blocks for
    // long or ends the process.
    std::fflush(run.log);
    if (step.run(run) != StepResult::Done) {
      std::fprintf(run.log, "[board] step failed: %s\n", step.name);
      std::fflush(run.log);
      return false;
    }
  }
  std::fflush(run.log);
  return true;
}

}  // namespace vboard

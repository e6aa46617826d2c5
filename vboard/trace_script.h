// A recorded session read back as the board's script: the requests and data the board
// sent, and what the host answered on endpoint 1 and sent on endpoint 2, in the order the
// trace shows them. The trace is a usbmon-style pcap file (what MPUSBAPI_TRACE writes, or
// a capture of a board on Linux), made through either driver library.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vboard {

enum class StepKind {
  Request,    // the board sends a request on endpoint 1
  WriteData,  // the board sends the data of a REQ_WRITE on endpoint 1
  Reply,      // the host answers a request on endpoint 1
  Block,      // the host sends a download block on endpoint 2
  SvfWords,   // the host sends an SVF word block on endpoint 2
};

struct ScriptStep {
  StepKind kind = StepKind::Request;
  uint64_t frame = 0;    // the trace's frame (from 1) where the step is complete
  uint32_t request = 0;  // the request's number (from 1), or the one answered
  uint8_t code = 0;      // the request's code
  uint32_t block = 0;    // a block's number (from 1), or which SVF block (1 or 2)
  uint32_t address = 0;  // a block's address
  uint32_t length = 0;   // a block's length field
  // A request's or data's bytes as sent; a reply's bytes; a block's own bytes (header and
  // continuations without filler); an SVF block's words.
  std::vector<uint8_t> bytes;
};

struct Script {
  std::vector<ScriptStep> steps;
  uint64_t frames = 0;        // records in the trace
  uint64_t passEndFrame = 0;  // a failed request read there ended the recorded pass; 0: none
};

// How a request reads in a message: "REQ_OPEN name=log.txt flags=0x01".
std::string describeRequest(std::span<const uint8_t> request);

// The reply's size that the request asks for: -1 for a line (up to its zero byte),
// nullopt for a request without a reply.
std::optional<int64_t> replySize(std::span<const uint8_t> request);

// Reads the session from the trace's bytes, beginning with the first request at or after
// `startFrame`; on a fault, nullopt with the reason in *error.
std::optional<Script> readScript(std::span<const uint8_t> trace, uint64_t startFrame,
                                 std::string* error);

}  // namespace vboard

/*
 * Turns the bytes of a USB capture into the ordered steps of a session. readScript checks the file
 * header, walks the records and passes bulk transfers to onTransfer, which sorts them by endpoint
 * to the handlers for requests, replies and blocks. The handlers share one Reading: a request sets
 * what reply or write data comes next, and an SVF reply changes how the following endpoint 2 bytes
 * are read. Records must therefore be taken in trace order.
 */
#include "vboard/trace_script.h"

#include <algorithm>
#include <cstdio>

#include "common/protocol.h"
#include "common/wire.h"
#include "drivers/common/usb_trace_format.h"

namespace vboard {

namespace {

constexpr uint32_t MAGIC_MICROSECONDS = 0xa1b2c3d4;
constexpr uint32_t MAGIC_NANOSECONDS = 0xa1b23c4d;
constexpr uint32_t MAGIC_PCAPNG = 0x0a0d0d0a;
constexpr uint32_t LINK_USB_LINUX = 189;  // usbmon's 48-byte header
constexpr size_t USBMON_SHORT_HEADER = 48;
constexpr uint8_t TRANSFER_BULK = 3;
constexpr uint8_t REQUEST_ENDPOINT = 0x81;
constexpr uint8_t REPLY_ENDPOINT = 0x01;
constexpr uint8_t BLOCK_ENDPOINT = 0x02;
constexpr size_t HEADER_DATA = 56;
// The wire carries no length for SVF blocks, so these sizes alone tell where the first ends and
// the second begins.
constexpr size_t SVF_BLOCK_BYTES[] = {13824, 1024};

struct Transfer {
  uint64_t frame;
  char event;
  uint8_t endpoint;
  uint16_t device;  // bus << 8 | address
  int32_t status;
  std::span<const uint8_t> data;
};

// A reply still being gathered. Its size is replySize's value, so -1 means it runs up to a zero
// byte.
struct PendingReply {
  uint32_t request;
  uint8_t code;
  int64_t size;
  std::vector<uint8_t> bytes;
};

// What the session's reading has reached: the endpoints' streams taken apart.
struct Reading {
  Script script;
  uint64_t startFrame = 1;
  bool started = false;
  bool ended = false;
  uint16_t device = 0;
  uint32_t requests = 0;
  std::vector<PendingReply> pending;
  // While this is above zero, transfers on the request endpoint are write data and not requests.
  uint64_t writeLeft = 0;
  uint32_t writeRequest = 0;
  uint32_t blocks = 0;
  std::optional<ScriptStep> block;  // a block under way
  size_t blockLeft = 0;             // bytes the wire still carries for it
  // SVF replies whose two word blocks have not both arrived: onReplyData counts up, takeSvf counts
  // down after block 2.
  unsigned svfOwed = 0;
  std::optional<ScriptStep> svf;
  size_t svfLeft = 0;
};

std::string textField(std::span<const uint8_t> request, size_t offset, size_t limit) {
  if (request.size() <= offset) return "";
  auto field = request.subspan(offset, std::min(limit, request.size() - offset));
  auto end = std::find(field.begin(), field.end(), 0);
  std::string text(field.begin(), end);
  std::string shown;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char escape[8];
      // Control bytes are escaped to keep a message on one line: a newline becomes \n and the byte
      // 0x1b becomes \x1b.
      std::snprintf(escape, sizeof escape, c == '\n' ? "\\n" : "\\x%02x",
                    static_cast<unsigned char>(c));
      shown += escape;
    } else {
      shown += c;
    }
  }
  return shown;
}

void onRequestData(Reading& r, const Transfer& t) {
  ScriptStep step;
  step.frame = t.frame;
  step.bytes.assign(t.data.begin(), t.data.end());
  if (r.writeLeft > 0) {
    step.kind = StepKind::WriteData;
    step.request = r.writeRequest;
    step.code = REQ_WRITE;
    // Taking the smaller value keeps the unsigned count from wrapping: with 100 bytes left,
    // transfers of 64 and 64 leave 36 and then 0.
    r.writeLeft -= std::min<uint64_t>(r.writeLeft, t.data.size());
    r.script.steps.push_back(std::move(step));
    return;
  }
  r.pending.clear();  // a reply that never came before the board asked again
  step.kind = StepKind::Request;
  step.request = ++r.requests;
  step.code = t.data[0];
  if (std::optional<int64_t> size = replySize(t.data)) {
    r.pending.push_back({step.request, step.code, *size, {}});
  }
  // The length field can be read only from a full packet. A length of zero leaves the next
  // transfer to be a request again.
  if (step.code == REQ_WRITE && t.data.size() >= PACKET_SIZE) {
    r.writeLeft = getLe32(t.data.data() + REQUEST_LENGTH_OFFSET);
    r.writeRequest = step.request;
  }
  if (step.code == REQ_END) r.ended = true;
  r.script.steps.push_back(std::move(step));
}

// Adds the transfer's bytes to the waiting reply, which may span several transfers. onRequestData
// clears the list before adding one entry at most, so there is never more than one here, and bytes
// past its end are dropped.
void onReplyData(Reading& r, const Transfer& t) {
  size_t at = 0;
  while (at < t.data.size() && !r.pending.empty()) {
    PendingReply& p = r.pending.front();
    size_t take = t.data.size() - at;
    if (p.size >= 0) {
      take = std::min<size_t>(take, static_cast<size_t>(p.size) - p.bytes.size());
    } else {
      auto zero = std::find(t.data.begin() + static_cast<ptrdiff_t>(at), t.data.end(), 0);
      // The + 1 keeps the zero byte: with at 0 and the zero at index 5, six bytes are taken.
      if (zero != t.data.end()) take = static_cast<size_t>(zero - t.data.begin()) - at + 1;
    }
    p.bytes.insert(p.bytes.end(), t.data.begin() + static_cast<ptrdiff_t>(at),
                   t.data.begin() + static_cast<ptrdiff_t>(at + take));
    at += take;
    bool done = p.size >= 0 ? p.bytes.size() == static_cast<size_t>(p.size)
                            : (!p.bytes.empty() && p.bytes.back() == 0);
    // An unfinished reply has used up the transfer, so this also ends the loop.
    if (!done) continue;
    // A nonzero word in answer to REQ_SVF announces two word blocks on endpoint 2. It must be read
    // before p.bytes is moved away.
    if (p.code == REQ_SVF && p.bytes.size() == REPLY_WORD_SIZE && getLe32(p.bytes.data()) != 0) {
      ++r.svfOwed;
    }
    ScriptStep step;
    step.kind = StepKind::Reply;
    step.frame = t.frame;
    step.request = p.request;
    step.code = p.code;
    step.bytes = std::move(p.bytes);
    r.script.steps.push_back(std::move(step));
    r.pending.erase(r.pending.begin());
  }
}

// Bytes of an SVF word block; gives how many it took.
size_t takeSvf(Reading& r, const Transfer& t, size_t at) {
  if (!r.svf) {
    r.svf = ScriptStep{};
    r.svf->kind = StepKind::SvfWords;
    r.svf->block = 1;
    r.svf->request = r.requests;
    r.svfLeft = SVF_BLOCK_BYTES[0];
  }
  // Bytes beyond this block are left for the next call: a transfer of 14848 bytes is taken as
  // 13824 and then 1024.
  size_t take = std::min(t.data.size() - at, r.svfLeft);
  r.svf->bytes.insert(r.svf->bytes.end(), t.data.begin() + static_cast<ptrdiff_t>(at),
                      t.data.begin() + static_cast<ptrdiff_t>(at + take));
  r.svfLeft -= take;
  if (r.svfLeft == 0) {
    r.svf->frame = t.frame;
    uint32_t which = r.svf->block;
    r.script.steps.push_back(std::move(*r.svf));
    r.svf.reset();
    // Opening block 2 now stops the next call from starting at block 1 again; svfOwed goes down
    // only after both.
    if (which == 1) {
      r.svf = ScriptStep{};
      r.svf->kind = StepKind::SvfWords;
      r.svf->block = 2;
      r.svf->request = r.requests;
      r.svfLeft = SVF_BLOCK_BYTES[1];
    } else {
      --r.svfOwed;
    }
  }
  return take;
}

// One packet of a block: its header or a continuation; gives the bytes it took.
size_t takeBlockPacket(Reading& r, const Transfer& t, size_t at) {
  // Blocks are taken packet by packet even when one transfer holds several, and the returned size
  // counts filler that is not stored.
  size_t size = std::min(PACKET_SIZE, t.data.size() - at);
  const uint8_t* packet = t.data.data() + at;
  if (!r.block) {
    if (size < 8) return size;  // not even a header: nothing to compare
    r.block = ScriptStep{};
    r.block->kind = StepKind::Block;
    r.block->block = ++r.blocks;
    r.block->address = getLe32(packet);
    r.block->length = getLe32(packet + 4);
    size_t carried = std::min<size_t>({r.block->length, HEADER_DATA, size - 8});
    r.block->bytes.assign(packet + 8, packet + 8 + carried);
    // With a length of 100 the header packet gives 56 bytes and 44 are left; the continuation
    // gives those 44 and the rest of it is filler. A length of 56 or less leaves 0, so the block
    // is complete at once.
    r.blockLeft = r.block->length > HEADER_DATA ? r.block->length - HEADER_DATA : 0;
  } else {
    size_t carried = std::min(size, r.blockLeft);
    r.block->bytes.insert(r.block->bytes.end(), packet, packet + carried);
    r.blockLeft -= carried;
  }
  if (r.blockLeft == 0) {
    r.block->frame = t.frame;
    r.script.steps.push_back(std::move(*r.block));
    r.block.reset();
  }
  return size;
}

void onBlockData(Reading& r, const Transfer& t) {
  size_t at = 0;
  while (at < t.data.size()) {
    // Endpoint 2 has no mark that tells the two kinds of block apart, so the state decides: a
    // download block under way is finished first, then owed SVF words are taken. Both functions
    // take at least one byte, so the loop ends.
    bool svfNext = !r.block && (r.svf || r.svfOwed > 0);
    at += svfNext ? takeSvf(r, t, at) : takeBlockPacket(r, t, at);
  }
}

// usbmon shows a transfer as submitted (S) and completed (C). Data towards the host is there at
// completion and data towards the board at submission, so each endpoint is read from the event
// that carries its bytes.
void onTransfer(Reading& r, const Transfer& t) {
  bool requestRead = t.endpoint == REQUEST_ENDPOINT && t.event == 'C';
  if (!r.started) {
    if (t.frame < r.startFrame || !requestRead || t.status != 0 || t.data.empty()) return;
    r.started = true;
    r.device = t.device;
  }
  if (t.device != r.device) return;
  if (requestRead) {
    if (t.status != 0) {
      r.script.passEndFrame = t.frame;
      r.ended = true;
    } else if (!t.data.empty()) {
      onRequestData(r, t);
    }
  } else if (t.endpoint == REPLY_ENDPOINT && t.event == 'S' && !t.data.empty()) {
    onReplyData(r, t);
  } else if (t.endpoint == BLOCK_ENDPOINT && t.event == 'S' && !t.data.empty()) {
    onBlockData(r, t);
  }
}

bool checkFileHeader(std::span<const uint8_t> trace, size_t* usbmonHeader, std::string* error) {
  if (trace.size() < TRACE_FILE_HEADER_SIZE) {
    *error = "it is too short for a capture file";
    return false;
  }
  uint32_t magic = getLe32(trace.data());
  if (magic == MAGIC_PCAPNG) {
    *error = "it is a pcapng file: save it as pcap (editcap -F pcap IN OUT)";
    return false;
  }
  if (magic != MAGIC_MICROSECONDS && magic != MAGIC_NANOSECONDS) {
    *error = "it is no little-endian pcap file";
    return false;
  }
  uint32_t link = getLe32(trace.data() + 20);
  if (link != LINK_USB_LINUX && link != TRACE_LINK_TYPE) {
    *error = "it holds no usbmon USB capture (link type " + std::to_string(link) + ")";
    return false;
  }
  *usbmonHeader = link == LINK_USB_LINUX ? USBMON_SHORT_HEADER : USBMON_HEADER_SIZE;
  return true;
}

}  // namespace

std::optional<int64_t> replySize(std::span<const uint8_t> request) {
  if (request.size() < PACKET_SIZE) return std::nullopt;
  switch (request[0]) {
    case REQ_OPEN:
    case REQ_CLOSE:
    case REQ_SEEK:
    case REQ_SVF:
    case REQ_KEY:
      return REPLY_WORD_SIZE;
    case REQ_STATUS:
      return ARG_BLOCK_SIZE;
    case REQ_READ:
      // The unsigned length is widened to 64 bits, so 0xffffffff stays 4294967295 and cannot be
      // taken for the -1 of a line.
      return getLe32(request.data() + REQUEST_LENGTH_OFFSET);
    case REQ_GETS:
      return -1;
    default:
      return std::nullopt;
  }
}

std::string describeRequest(std::span<const uint8_t> request) {
  // Indexed by request code; the nullptr gaps, such as 9, come out as "code 9".
  static const char* const NAMES[REQUEST_CODE_COUNT] = {
      "REQ_OPEN", "REQ_CLOSE",  "REQ_READ", "REQ_WRITE", "REQ_SEEK",     "REQ_PRINT",
      "REQ_GETS", "REQ_STATUS", "REQ_END",  nullptr,     "REQ_DOWNLOAD", "REQ_SVF",
      "REQ_KEY",  nullptr,      nullptr,    "REQ_FLUSH"};
  if (request.empty()) return "an empty request";
  uint8_t code = request[0];
  std::string name = code < REQUEST_CODE_COUNT && NAMES[code] != nullptr
                         ? NAMES[code]
                         : "code " + std::to_string(code);
  if (request.size() < PACKET_SIZE) {
    return name + " (" + std::to_string(request.size()) + " bytes, short)";
  }
  const uint8_t* p = request.data();
  char text[64];
  switch (code) {
    case REQ_OPEN:
      std::snprintf(text, sizeof text, " flags=0x%02x", p[OPEN_FLAGS_OFFSET]);
      return name + " name=" + textField(request, OPEN_NAME_OFFSET, 62) + text;
    case REQ_CLOSE:
      return name + " fd=" + std::to_string(getLeSigned32(p + REQUEST_DESCRIPTOR_OFFSET));
    case REQ_READ:
    case REQ_WRITE:
      return name + " fd=" + std::to_string(getLeSigned32(p + REQUEST_DESCRIPTOR_OFFSET)) +
             " length=" + std::to_string(getLe32(p + REQUEST_LENGTH_OFFSET));
    // A seek uses the word that holds a read's length, but signed: 0xfffffff0 shows as offset=-16.
    case REQ_SEEK:
      return name + " fd=" + std::to_string(getLeSigned32(p + REQUEST_DESCRIPTOR_OFFSET)) +
             " offset=" + std::to_string(getLeSigned32(p + REQUEST_LENGTH_OFFSET)) +
             " origin=" + std::to_string(getLeSigned32(p + REQUEST_SEEK_ORIGIN_OFFSET));
    case REQ_PRINT:
      return name + " \"" + textField(request, PRINT_TEXT_OFFSET, 63) + "\"";
    case REQ_DOWNLOAD:
      std::snprintf(text, sizeof text, " base=0x%08X", getLe32(p + DOWNLOAD_BASE_OFFSET));
      return name + " " + textField(request, DOWNLOAD_NAME_OFFSET, DOWNLOAD_NAME_LIMIT) + text;
    case REQ_SVF:
      return name + " " + textField(request, SVF_NAME_OFFSET, 63);
    default:
      return name;
  }
}

std::optional<Script> readScript(std::span<const uint8_t> trace, uint64_t startFrame,
                                 std::string* error) {
  size_t usbmonHeader = 0;
  if (!checkFileHeader(trace, &usbmonHeader, error)) return std::nullopt;
  Reading r;
  r.startFrame = startFrame;
  size_t at = TRACE_FILE_HEADER_SIZE;
  uint64_t frame = 0;
  // A record cut short at the end (a trace of a process that was killed) ends the reading.
  while (!r.ended && trace.size() - at >= TRACE_PACKET_HEADER_SIZE) {
    uint32_t captured = getLe32(trace.data() + at + 8);
    if (captured > trace.size() - at - TRACE_PACKET_HEADER_SIZE) break;
    std::span<const uint8_t> record = trace.subspan(at + TRACE_PACKET_HEADER_SIZE, captured);
    // Position and frame move on before the filter, so skipped records count too: a bulk record
    // after one control record is frame 2.
    at += TRACE_PACKET_HEADER_SIZE + captured;
    ++frame;
    if (record.size() < usbmonHeader || record[9] != TRANSFER_BULK) continue;
    // The stated length is capped by what the record holds, so the view stays inside it.
    size_t dataLength = std::min<size_t>(getLe32(record.data() + 36), captured - usbmonHeader);
    Transfer t{frame,
               static_cast<char>(record[8]),
               record[10],
               static_cast<uint16_t>(getLe16(record.data() + 12) << 8 | record[11]),
               getLeSigned32(record.data() + 28),
               record.subspan(usbmonHeader, dataLength)};
    onTransfer(r, t);
  }
  r.script.frames = frame;
  if (!r.started) {
    *error = "it holds no request of a board on endpoint 1" +
             (startFrame > 1 ? " from frame " + std::to_string(startFrame) : std::string());
    return std::nullopt;
  }
  // A reply or block still incomplete when the reading ends is not in the script.
  return std::move(r.script);
}

}  // namespace vboard

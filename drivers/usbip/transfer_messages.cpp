// The messages of the transfers: each submit encoded straight into the connection's
// outgoing buffer, full-packet writes merged into one submit, unlinks, and the bulk IN
// data carried over to an endpoint's next read.
#include "drivers/usbip/transfer_messages.h"

#include <cstring>

namespace usbip {

namespace {

uint32_t nextUnlinkSeqnum(Link* link) REQUIRES(engine.lock) {
  uint32_t seqnum = link->nextSeqnum++;
  return seqnum != 0 ? seqnum : link->nextSeqnum++;
}

CommandHeader submitHeader(const Link* link, const Transfer& transfer,
                           const std::array<uint8_t, 8>& setup) REQUIRES(engine.lock) {
  CommandHeader header;
  header.command = CMD_SUBMIT;
  header.seqnum = transfer.seqnum;
  header.devid = link->devid;
  header.direction = transfer.in ? DIR_IN : DIR_OUT;
  header.ep = transfer.endpointAddress & 0x0f;
  header.word[SUBMIT_BUFFER_LENGTH] = transfer.length;
  // 0 rather than all ones for a transfer that is not isochronous: the kernel and the
  // common dissectors read it so.
  header.word[SUBMIT_PACKET_COUNT] = 0;
  header.setup = setup;
  return header;
}

}  // namespace

// Registers the transfer and encodes its CMD_SUBMIT, with its OUT data, into the outgoing
// buffer; the header's offset there, or nothing when the connection has no room.
std::optional<size_t> submit(Link* link, Transfer* transfer, const std::array<uint8_t, 8>& setup,
                             const void* outData) REQUIRES(engine.lock) {
  if (registerTransfer(link, transfer) == 0) return std::nullopt;
  uint32_t outLength = transfer->in ? 0 : transfer->length;
  uint8_t* message = appendOutgoing(link, COMMAND_HEADER_SIZE + outLength);
  putCommandHeader(message, submitHeader(link, *transfer, setup));
  if (outLength > 0) std::memcpy(message + COMMAND_HEADER_SIZE, outData, outLength);
  return static_cast<size_t>(message - link->outgoing.data());
}

// Adds a full packet to the open submit of queued writes, if it is this handle's and has
// room; true when it did.
bool joinOpenMerge(Link* link, size_t slot, uint32_t generation, const void* packet)
    REQUIRES(engine.lock) {
  Transfer* open = link->merge.transfer;
  if (open == nullptr || open->ownerSlot != slot || open->ownerGeneration != generation ||
      open->packets >= MERGED_PACKET_LIMIT) {
    return false;
  }
  // Copied in without being zeroed first: this runs for every packet of a download.
  const auto* bytes = static_cast<const uint8_t*>(packet);
  link->outgoing.insert(link->outgoing.end(), bytes, bytes + FULL_PACKET_SIZE);
  open->length += FULL_PACKET_SIZE;
  ++open->packets;
  // Only the length of the submit's header changes.
  putCommandWord(link->outgoing.data() + link->merge.headerAt, SUBMIT_BUFFER_LENGTH, open->length);
  // A full submit takes no more packets, but waits in the batch with the rest.
  if (open->packets == MERGED_PACKET_LIMIT) link->merge = {};
  if (link->outgoing.size() >= SEND_BATCH_BYTES) {
    link->merge = {};
    flushOutgoing(link);
  }
  return true;
}

// Asks the server to cancel a transfer.
void requestUnlink(Link* link, uint32_t target) REQUIRES(engine.lock) {
  CommandHeader header;
  header.command = CMD_UNLINK;
  header.seqnum = nextUnlinkSeqnum(link);
  header.devid = link->devid;
  header.word[UNLINK_SEQNUM] = target;
  link->unlinks[header.seqnum] = target;
  putCommandHeader(appendOutgoing(link, COMMAND_HEADER_SIZE), header);
  flushOutgoing(link);
}

// A bulk read's data that arrives after its caller gave up goes to the endpoint's next read.
void markAbandoned(Transfer& transfer) {
  if (transfer.in && (transfer.endpointAddress & 0x80) != 0) transfer.abandoned = true;
}

bool hasCarried(Link* link, uint8_t endpointAddress) REQUIRES(engine.lock) {
  auto found = link->carried.find(endpointAddress);
  return found != link->carried.end() && !found->second.empty();
}

// Takes up to `length` bytes of the oldest carried data of an endpoint into `buffer`;
// gives their count, or nothing when no data is carried.
std::optional<uint32_t> takeCarried(Link* link, uint8_t endpointAddress, void* buffer,
                                    uint32_t length) REQUIRES(engine.lock) {
  auto found = link->carried.find(endpointAddress);
  if (found == link->carried.end() || found->second.empty()) return std::nullopt;
  std::vector<uint8_t>& oldest = found->second.front();
  uint32_t count = std::min(length, static_cast<uint32_t>(oldest.size()));
  std::memcpy(buffer, oldest.data(), count);
  oldest.erase(oldest.begin(), oldest.begin() + count);
  if (oldest.empty()) found->second.pop_front();
  return count;
}
}  // namespace usbip

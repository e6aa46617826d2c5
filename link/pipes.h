// The four pipes of a pass: endpoint 1 carries requests and their replies, endpoint 2
// the blocks for the board. All their traffic goes through these functions.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>

#include "common/protocol.h"
#include "common/shared_state.h"
#include "contracts/mpusbapi.h"

// Endpoint 1 read and write, endpoint 2 read and write; replaced at every pass.
extern std::atomic<MPUSB_HANDLE> cmdIn;
extern std::atomic<MPUSB_HANDLE> cmdOut;
extern std::atomic<MPUSB_HANDLE> bulkIn;
extern std::atomic<MPUSB_HANDLE> bulkOut;

// Held for each transfer on bulkOut: one block of a download, or the pair of SVF word
// blocks of one request, so that the packets of the two senders never interleave. Taken
// by sendOnBulkOut and closePassPipes only.
extern std::mutex bulkOutLock;

// Reads one request from cmdIn into `packet`; false when the read failed. Bytes that a
// short transfer does not reach keep what they held.
bool readRequest(RequestPacket& packet);

// Reads the `length` bytes of a request's payload that follow it on cmdIn.
void readPayload(uint8_t* buffer, uint32_t length);

// Sends bytes on cmdOut in one write.
void sendReply(std::span<const uint8_t> bytes);

// The bytes of all replies sent so far; only the main thread replies.
extern uint64_t replyBytesSent;

// Sends a reply word on cmdOut.
void sendReplyWord(int32_t value);

// Writes on bulkOut; only sendOnBulkOut makes one, with bulkOutLock held.
class BulkOutWriter {
 public:
  // One write of `bytes` on bulkOut.
  void write(std::span<const uint8_t> bytes) const;

 private:
  BulkOutWriter() = default;
  template <typename Sender>
  friend bool sendOnBulkOut(uint32_t pass, Sender&& send);
};

// Calls send(writer) with bulkOutLock held for the whole transfer; false, with nothing
// sent, when `pass` is no longer the current pass.
template <typename Sender>
bool sendOnBulkOut(uint32_t pass, Sender&& send) {
  std::lock_guard<std::mutex> hold(bulkOutLock);
  // A board that has reset since the transfer was begun must get nothing of it.
  if (passGeneration.load() != pass) return false;
  send(BulkOutWriter{});
  return true;
}

// Opens the four pipes of board `instance` for a new pass; false when one of them did
// not open (those that did stay open until closePassPipes).
bool openPassPipes(uint32_t instance);

// Ends the pass: closes its pipes, so that a networked or re-enumerated board is not
// kept busy by them, and moves passGeneration on, so that the pass's download job stops
// at its next block.
void closePassPipes();

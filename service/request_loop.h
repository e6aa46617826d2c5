// The request loop on endpoint 1: reads one request at a time and runs its handler.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>

#include "common/protocol.h"

constexpr size_t TRANSFER_NAME_SIZE = 256;

// File name of the last REQ_DOWNLOAD or REQ_SVF, with its terminating zero.
extern std::array<char, TRANSFER_NAME_SIZE> transferName;

// Held for each transfer on bulkOut: one block of a download, or the pair of SVF word
// blocks of one request, so that the packets of the two senders never interleave.
extern std::mutex bulkOutLock;

// A request's handler: takes its own fields and sends its own reply, if any.
using RequestHandler = void (*)(const RequestPacket& packet);

// Serves the board until REQ_END (gives 0) or the second failed request read of this
// call (gives -1).
int serveRequests();

// Sends a reply word on cmdOut.
void sendReplyWord(int32_t value);

// Sends bytes on cmdOut in one write.
void sendReply(std::span<const uint8_t> bytes);

// Copies the text field at [offset, offset + limit) of a request, up to its first zero
// byte, into `name` with a terminating zero; `name` holds at least limit + 1 bytes.
void copyRequestText(const RequestPacket& packet, size_t offset, size_t limit,
                     std::span<char> name);

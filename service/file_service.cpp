#include "service/file_service.h"

#include <algorithm>
#include <cstdio>

#include "common/wire.h"
#include "link/pipes.h"
#include "platform/files.h"

std::array<uint8_t, FILE_BUFFER_SIZE> fileBuffer{};

namespace {

constexpr size_t OPEN_NAME_LIMIT = 62;

int32_t requestDescriptor(const RequestPacket& packet) {
  return getLeSigned32(packet.bytes.data() + REQUEST_DESCRIPTOR_OFFSET);
}

uint32_t requestLength(const RequestPacket& packet) {
  return getLe32(packet.bytes.data() + REQUEST_LENGTH_OFFSET);
}

}  // namespace

int translateOpenFlags(uint8_t openFlags) {
  struct FlagBit {
    uint8_t request;
    int platform;
  };
  static constexpr FlagBit FLAG_BITS[] = {{OPEN_BINARY, FILE_OPEN_BINARY},
                                          {OPEN_APPEND, FILE_OPEN_APPEND},
                                          {OPEN_CREATE, FILE_OPEN_CREAT},
                                          {OPEN_TRUNCATE, FILE_OPEN_TRUNC}};
  uint8_t access = openFlags & OPEN_ACCESS_BITS;
  int flags = access == OPEN_ACCESS_READ    ? FILE_OPEN_RDONLY
              : access == OPEN_ACCESS_WRITE ? FILE_OPEN_WRONLY
                                            : FILE_OPEN_RDWR;
  for (const FlagBit& bit : FLAG_BITS) {
    if (openFlags & bit.request) flags |= bit.platform;
  }
  return flags;
}

void handleOpenRequest(const RequestPacket& packet) {
  std::array<char, OPEN_NAME_LIMIT + 1> name{};
  copyRequestText(packet, OPEN_NAME_OFFSET, OPEN_NAME_LIMIT, name);
  int32_t reply = REPLY_FAILURE;
  int descriptor =
      platformOpenFile(name.data(), translateOpenFlags(packet.bytes[OPEN_FLAGS_OFFSET]));
  if (descriptor >= 0) reply = descriptor;
  sendReplyWord(reply);
}

void handleCloseRequest(const RequestPacket& packet) {
  int32_t reply = REPLY_FAILURE;
  if (platformCloseFile(requestDescriptor(packet)) == 0) reply = 0;
  sendReplyWord(reply);
}

void handleReadRequest(const RequestPacket& packet) {
  int32_t descriptor = requestDescriptor(packet);
  uint32_t remaining = requestLength(packet);
  // One read returns once: after a piece that came back short (end of file, an error, a
  // terminal with no more input) no further piece waits on the file, and the rest of the
  // reply is what fileBuffer holds.
  bool reading = true;
  while (remaining > 0) {
    uint32_t piece = std::min<uint32_t>(remaining, FILE_BUFFER_SIZE);
    if (reading) {
      reading =
          platformReadFile(descriptor, fileBuffer.data(), piece) == static_cast<int32_t>(piece);
    }
    sendReply(std::span<const uint8_t>(fileBuffer.data(), piece));
    remaining -= piece;
  }
}

void handleWriteRequest(const RequestPacket& packet) {
  int32_t descriptor = requestDescriptor(packet);
  uint32_t remaining = requestLength(packet);
  // The board's printed text still waiting in the stream goes out before its written bytes.
  if (descriptor == 1 || descriptor == 2) std::fflush(stdout);
  // All data is taken from cmdIn, so that the next request is read in step; after a piece
  // that was not written whole, writing on would leave a gap inside the file.
  bool writing = true;
  while (remaining > 0) {
    uint32_t piece = std::min<uint32_t>(remaining, FILE_BUFFER_SIZE);
    readPayload(fileBuffer.data(), piece);
    if (writing) {
      writing =
          platformWriteFile(descriptor, fileBuffer.data(), piece) == static_cast<int32_t>(piece);
    }
    remaining -= piece;
  }
}

void handleSeekRequest(const RequestPacket& packet) {
  int32_t offset = getLeSigned32(packet.bytes.data() + REQUEST_LENGTH_OFFSET);
  int32_t origin = getLeSigned32(packet.bytes.data() + REQUEST_SEEK_ORIGIN_OFFSET);
  sendReplyWord(platformSeekFile(requestDescriptor(packet), offset, origin));
}

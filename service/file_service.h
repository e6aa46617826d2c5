// The file requests: the board opens, closes, reads, writes and seeks files on the host,
// its descriptors being the host's own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/protocol.h"

constexpr size_t FILE_BUFFER_SIZE = 4096;

// The file requests' transfer buffer; longer reads and writes go through it in pieces.
extern std::array<uint8_t, FILE_BUFFER_SIZE> fileBuffer;

// The platform's open flags for byte 1 of a REQ_OPEN.
int translateOpenFlags(uint8_t openFlags);

// REQ_OPEN: replies with the new descriptor, or -1.
void handleOpenRequest(const RequestPacket& packet);
// REQ_CLOSE: replies 0, or -1.
void handleCloseRequest(const RequestPacket& packet);
// REQ_READ: replies with exactly the requested length, the data read first.
void handleReadRequest(const RequestPacket& packet);
// REQ_WRITE: takes the data that follows on cmdIn and writes it; no reply.
void handleWriteRequest(const RequestPacket& packet);
// REQ_SEEK: replies with the new position, or -1.
void handleSeekRequest(const RequestPacket& packet);

// The messages of the transfers (transfer_messages.cpp), all with engine.lock held.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "drivers/usbip/engine_state.h"

namespace usbip {

// Registers the transfer and encodes its CMD_SUBMIT, with its OUT data, into the outgoing
// buffer; the header's offset there, or nothing when the connection has no room.
std::optional<size_t> submit(Link* link, Transfer* transfer, const std::array<uint8_t, 8>& setup,
                             const void* outData) REQUIRES(engine.lock);
// Adds a full packet to the open submit of queued writes, if it is this handle's and has
// room; true when it did.
bool joinOpenMerge(Link* link, size_t slot, uint32_t generation, const void* packet)
    REQUIRES(engine.lock);
// Asks the server to cancel a transfer.
void requestUnlink(Link* link, uint32_t target) REQUIRES(engine.lock);
// A bulk read's data that arrives after its caller gave up goes to the endpoint's next read.
void markAbandoned(Transfer& transfer);
bool hasCarried(Link* link, uint8_t endpointAddress) REQUIRES(engine.lock);
// Takes up to `length` bytes of the oldest carried data of an endpoint into `buffer`;
// gives their count, or nothing when no data is carried.
std::optional<uint32_t> takeCarried(Link* link, uint8_t endpointAddress, void* buffer,
                                    uint32_t length) REQUIRES(engine.lock);

}  // namespace usbip

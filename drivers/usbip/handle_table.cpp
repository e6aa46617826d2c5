// The handle table: a handle is a slot number and a generation, so that a stale or closed
// handle is recognised and refused.
#include <memory>

#include "drivers/usbip/engine_state.h"

namespace usbip {

Engine& engine = *new Engine;

using drivervocabulary::encodeHandle;
static_assert(HANDLE_CAPACITY < drivervocabulary::HANDLE_SLOT_LIMIT);

HandleValue takeSlot(Link* link, uint8_t endpointAddress) {
  for (size_t k = 0; k < HANDLE_CAPACITY; ++k) {
    Slot& s = engine.slots[k];
    if (s.open) continue;
    // The ring stays with the slot: transfers of its earlier handles may still be pending.
    if (!s.ring) s.ring = std::make_unique<std::array<Transfer, TRANSFER_RING_SIZE>>();
    s.open = true;
    ++s.generation;
    s.link = link;
    s.endpointAddress = endpointAddress;
    s.writesInFlight = 0;
    s.writeTransfers = 0;
    s.wakeAtInFlight = 0;
    s.wakeAtTransfers = 0;
    s.writeFailed = false;
    return encodeHandle(k, s.generation);
  }
  return NO_HANDLE;
}

Transfer* takeTransfer(size_t slot) {
  Slot& s = engine.slots[slot];
  for (size_t tried = 0; tried < TRANSFER_RING_SIZE; ++tried) {
    Transfer& t = (*s.ring)[s.ringCursor];
    s.ringCursor = (s.ringCursor + 1) % TRANSFER_RING_SIZE;
    if (t.state != TransferState::free) continue;
    t = Transfer{};
    t.state = TransferState::pending;
    t.ownerSlot = slot;
    t.ownerGeneration = s.generation;
    return &t;
  }
  return nullptr;
}

void wakeHandlesOf(const Link* link) {
  for (Slot& s : engine.slots) {
    if (s.link == link) s.changed.notifyAll();
  }
}

}  // namespace usbip

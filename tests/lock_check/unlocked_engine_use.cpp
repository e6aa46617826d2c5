// A lock mistake that the build must refuse: a connection's reference count read, and its
// outgoing buffer marked due, without engine.lock. Built with LOCK_HELD the same code holds
// the lock and must compile, so the refusal is the lock rule's and nothing else's.
#include "drivers/usbip/engine_state.h"

namespace usbip {

unsigned dueReferences(Link* link) {
#ifdef LOCK_HELD
  MutexLock hold(engine.lock);
#endif
  flushOutgoing(link);
  return link->refs;
}

}  // namespace usbip

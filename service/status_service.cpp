#include "service/status_service.h"

#include <mutex>

#include "common/narration.h"
#include "common/shared_state.h"
#include "download/hex_watch.h"
#include "link/pipes.h"
#include "platform/thread.h"

void handleStatusRequest(const RequestPacket&) {
  {
    std::lock_guard<std::mutex> hold(watchLock);
    if (devMode != 0 && downloadPending.load() == 0 && hexFileChanged()) {
      downloadPending = 1;
      narrate(Verbosity::Events, "%s.hex has changed: a download is owed again",
              hexBaseName.data());
    }
  }
  argBlock.pendingFlag = downloadPending.load() != 0 ? 1 : 0;
  sendReply(encodeArgBlock(argBlock));
  platformSleepMs(STATUS_PAUSE_MS);
}

#include "startup/connection_cycle.h"

#include "common/messages.h"
#include "common/shared_state.h"
#include "link/board_scan.h"
#include "link/driver_table.h"
#include "link/pipes.h"
#include "platform/thread.h"
#include "service/request_loop.h"

int runPasses() {
  for (;;) {
    int instance = findBoard();
    if (instance < 0) {
      platformSleepMs(EMPTY_SCAN_PAUSE_MS);
      continue;
    }
    if (!openPassPipes(static_cast<uint32_t>(instance))) {
      printMessage(Message::PipeOpenFailed);
      return -1;
    }
    if (serveRequests() == 0) return 0;
    closePassPipes();
    if (devMode == 0 && downloadPending.load() == 0) return 0;
  }
}

int runConnectionCycle() {
  loadDriverLibrary();
  downloadPending = 1;
  return runPasses();
}

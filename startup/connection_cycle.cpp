/*
 * Takes the program from the search for a board through its service and back. Each turn of the
 * loop in runPasses either pauses after an empty scan or serves one board until it ends the run or
 * is lost. After a loss, devMode and downloadPending decide whether the search begins again.
 */
#include "startup/connection_cycle.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "common/messages.h"
#include "common/narration.h"
#include "common/shared_state.h"
#include "link/board_scan.h"
#include "link/driver_table.h"
#include "link/pipes.h"
#include "service/request_loop.h"
#include "startup/board_wait.h"

unsigned emptyScanPauseMs(unsigned emptyScans) {
  if (emptyScans <= SHORT_PAUSE_SCANS) return EMPTY_SCAN_PAUSE_MS;
  // Empty scans 101, 102 and 103 give 20, 40 and 80 ms, and later ones 90. The cap of 4 keeps the
  // shift small however long the wait lasts.
  unsigned doublings = std::min(emptyScans - SHORT_PAUSE_SCANS, 4u);
  return std::min(EMPTY_SCAN_PAUSE_MS << doublings, EMPTY_SCAN_PAUSE_LIMIT_MS);
}

int runPasses() {
  // The first scan after a lost board comes at once; the pauses grow only while none is found.
  unsigned emptyScans = 0;
  for (;;) {
    int instance = findBoard();
    if (instance < 0) {
      // Stops at the maximum, because a wrap to 0 would bring the short pauses back.
      if (emptyScans != UINT_MAX) ++emptyScans;
      if (noteEmptyScan()) return NO_BOARD_STATUS;
      if (pauseBetweenScans(emptyScanPauseMs(emptyScans), emptyScans > SHORT_PAUSE_SCANS)) {
        emptyScans = 0;
      }
      continue;
    }
    emptyScans = 0;
    noteBoardFound(instance);
    if (!openPassPipes(static_cast<uint32_t>(instance))) {
      printMessage(Message::PipeOpenFailed);
      return -1;
    }
    if (serveRequests() == 0) {
      narrate(Verbosity::Events, "pass ended: the board sent REQ_END; the run is over");
      return 0;
    }
    closePassPipes();
    bool searchAgain = devMode != 0 || downloadPending.load() != 0;
    // A board that resets leaves the bus: the normal course of a development loop.
    narrate(Verbosity::Events, "pass ended: the board left the bus (a reset or an unplug); %s",
            searchAgain ? "searching again" : "the download was started, so the run is over");
    if (!searchAgain) return 0;
  }
}

int runConnectionCycle() {
  loadDriverLibrary();
  setWaitLimit(std::getenv("BRINEHOST_WAIT"));
  // While this is nonzero, a lost board is searched for again even without devMode.
  downloadPending = 1;
  return runPasses();
}

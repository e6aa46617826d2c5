// The connection cycle: find the board, open its pipes, serve it, decide what follows.
#pragma once

// Pauses between scans that found no board, so that waiting costs no processor core: short
// while a board may just be re-enumerating after a reset, then longer, yet short enough
// that a board that appears is found within 100 ms, its scan included.
constexpr unsigned EMPTY_SCAN_PAUSE_MS = 10;
constexpr unsigned EMPTY_SCAN_PAUSE_LIMIT_MS = 90;
// Empty scans in a row (about a second) that are followed by the short pause.
constexpr unsigned SHORT_PAUSE_SCANS = 100;

// The pause after the given number of empty scans in a row (1 or more): the short one,
// then doubling at each further scan up to the limit.
unsigned emptyScanPauseMs(unsigned emptyScans);

// Runs passes until the run is over; gives the exit status: 0 after REQ_END or a lost
// link that needs no new search, -1 when a pipe failed to open (its message printed),
// NO_BOARD_STATUS when BRINEHOST_WAIT passed in a search without a board.
int runPasses();

// Loads the driver library, then runs passes; gives the program's exit status.
int runConnectionCycle();

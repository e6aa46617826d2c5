// The connection cycle: find the board, open its pipes, serve it, decide what follows.
#pragma once

// Pause between scans that found no board, so that waiting costs no processor core.
constexpr unsigned EMPTY_SCAN_PAUSE_MS = 10;

// Runs passes until the run is over; gives the exit status: 0 after REQ_END or a lost
// link that needs no new search, -1 when a pipe failed to open (its message printed).
int runPasses();

// Loads the driver library, then runs passes; gives the program's exit status.
int runConnectionCycle();

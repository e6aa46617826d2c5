// The terminal on standard input is switched to non-canonical input without echo for the
// instant of each key poll; these keep its own mode safe however the program ends.
#pragma once

// Arranges that a terminal switched by enterKeyPollMode gets its own mode back when the
// program ends by SIGINT, SIGTERM, SIGHUP or SIGQUIT, or by exit. Signals that are ignored
// or handled otherwise are left as they are.
void installTerminalRestore();

// Saves the terminal's mode and switches it to non-canonical input without echo, where a
// read takes what is waiting and never waits; false when `fd` is no terminal or refuses.
bool enterKeyPollMode(int fd);

// Gives the terminal the mode that enterKeyPollMode saved.
void leaveKeyPollMode();

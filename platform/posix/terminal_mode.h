// The terminal on standard input, once the board has polled a key, stays in key mode
// until the program ends, as a Windows console queues key events without echo; these
// keep its own mode safe however the program ends.
#pragma once

// Arranges that a terminal switched by enterKeyMode gets its own mode back when the
// program ends by SIGINT, SIGTERM, SIGHUP or SIGQUIT, or by exit. Signals that are ignored
// or handled otherwise are left as they are.
void installTerminalRestore();

// Saves the terminal's own mode and switches it to key mode: input
// without line editing or echo, reads that never wait, no flow control, no suspend or
// quit character, Ctrl+C still interrupting. True when `fd` is in key mode; false when it
// is no terminal, refuses, or belongs to another job than the foreground one.
bool enterKeyMode(int fd);

// Gives a terminal in key mode its own mode back, with its line editing and echo; true
// when there was one.
bool leaveKeyMode();

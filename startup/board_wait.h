// What the search for the board tells a person while it waits, and how long it may wait.
#pragma once

#include <span>

// The exit status when BRINEHOST_WAIT has passed without a board.
constexpr int NO_BOARD_STATUS = 3;

// The board as a person names it, vendor:product: "ffe0:3b5c".
const char* boardName();

// Why the driver's last scan found no board, as it words it; "" when it does not say.
void scanReason(std::span<char> text);

// Takes the limit on each search from a BRINEHOST_WAIT setting (null when unset: no
// limit); a malformed one is named and leaves the wait without limit.
void setWaitLimit(const char* setting);

// After a scan that found no board: the first of a search names what it waits for in the
// narrative; a reason that the driver gives is told when it changes; once the search has
// lasted a second, a terminal shows a status line. True when the search has lasted
// longer than BRINEHOST_WAIT allows: it is then named, and the caller ends the program.
bool noteEmptyScan();

// After a scan that found the board: erases the status line and narrates the find.
void noteBoardFound(int instance);

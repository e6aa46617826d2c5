// What the search for the board tells a person while it waits.
#pragma once

// After a scan that found no board: the first of a search names what it waits for in the
// narrative; once the search has lasted a second, a terminal shows a status line.
void noteEmptyScan();

// After a scan that found the board: erases the status line and narrates the find.
void noteBoardFound(int instance);

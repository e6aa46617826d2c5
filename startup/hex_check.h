// brinehost --check FILE [BASE]: reads a hex file as a download would, with no board and
// no driver library, for a firmware project's CI before any board is involved.
#pragma once

// The image window's base when the command line names none: a PIC32's program memory.
constexpr unsigned long CHECK_DEFAULT_BASE = 0x9D000000;

// Checks the file that the words after "--check" name: the report on standard output
// (the image's ranges, the window's pages, the blocks a download sends), and every bad
// line on standard error as "FILE:LINE:COLUMN: error: REASON". Gives the exit status: 0
// for a clean file, 1 for a bad line, a file that cannot be read, or wrong words.
int runHexCheck(int wordCount, const char* const* words);

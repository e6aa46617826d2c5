// What brinehost tells a person on standard error, in English, one line per event. The
// board's exchange never depends on it, and standard output never carries it.
#pragma once

#include <cstddef>

// BRINEHOST_VERBOSE: unset (or not a number) gives the hints alone: the named mistakes and
// problems, and on a terminal the status lines; 0 nothing at all; 1 the events too; 2 the
// events and every request.
enum class Verbosity { Quiet, Hints, Events, Requests };

// Set once at start by the entry routine.
extern Verbosity verbosity;
// True when standard error is a terminal: hints and the status line are shown there.
extern bool errorIsTerminal;

// The verbosity that a BRINEHOST_VERBOSE setting asks for (null when unset).
Verbosity verbosityOf(const char* setting);

// One line of the narrative, shown from verbosity `level` (Events or Requests) on.
void narrate(Verbosity level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// One line that names a mistake of the user's, with its fix: shown unless
// BRINEHOST_VERBOSE is 0, whatever standard error is.
void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One line that names what went wrong, shown also where standard error is no terminal,
// unless BRINEHOST_VERBOSE is 0. It has no "brinehost: " in front: it begins with the
// file that it names, as "FILE:LINE:COLUMN: error: ..." that editors and CI systems mark.
void tellProblem(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True when the status line is shown: on a terminal, unless BRINEHOST_VERBOSE is 0.
bool statusLineShown();

// Shows one status line in place of the last one, without a line end, so that the next
// update overwrites it; nothing where statusLineShown() is false.
void showStatusLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Erases the status line, so that nothing of it stays among the output.
void clearStatusLine();

/*
 * Writes one-line reports and a single overwritable status line to standard error, filtered by
 * verbosity. The three report functions share writeLine, which wipes the status line before it
 * prints; the status line returns only with the next showStatusLine call. statusLength, guarded by
 * narrationLock, tells how much there is to wipe.
 */
#include "common/narration.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

Verbosity verbosity = Verbosity::Hints;
bool errorIsTerminal = false;

namespace {

constexpr size_t LINE_SIZE = 512;
constexpr const char* PREFIX = "brinehost: ";

// The download job narrates from its own thread: one lock keeps each line whole and the
// status line's length true.
std::mutex narrationLock;
size_t statusLength = 0;

// The caller must hold narrationLock. A status of 20 bytes is overwritten by 20 spaces between two
// carriage returns, so the next text starts at the left edge.
void eraseStatus() {
  if (statusLength == 0) return;
  std::array<char, LINE_SIZE + 2> blank;
  size_t length = statusLength < LINE_SIZE ? statusLength : LINE_SIZE;
  blank[0] = '\r';
  std::memset(blank.data() + 1, ' ', length);
  blank[length + 1] = '\r';
  std::fwrite(blank.data(), 1, length + 2, stderr);
  statusLength = 0;
}

void writeLine(const char* format, va_list arguments, const char* prefix = PREFIX) {
  std::array<char, LINE_SIZE> line;
  // Text beyond 511 bytes is cut off here; the line end is added below, so it survives the cut.
  std::vsnprintf(line.data(), line.size(), format, arguments);
  std::lock_guard<std::mutex> hold(narrationLock);
  eraseStatus();
  std::fprintf(stderr, "%s%s\n", prefix, line.data());
}

}  // namespace

Verbosity verbosityOf(const char* setting) {
  if (setting == nullptr || *setting == '\0') return Verbosity::Hints;
  char* end = nullptr;
  long level = std::strtol(setting, &end, 10);
  // So "2x" and "-1" both give Hints, while "7" ends up as Requests.
  if (*end != '\0' || level < 0) return Verbosity::Hints;
  if (level == 0) return Verbosity::Quiet;
  return level == 1 ? Verbosity::Events : Verbosity::Requests;
}

void narrate(Verbosity level, const char* format, ...) {
  // Relies on the rising order of the enumerators.
  if (verbosity < level) return;
  va_list arguments;
  va_start(arguments, format);
  writeLine(format, arguments);
  va_end(arguments);
}

void warn(const char* format, ...) {
  if (verbosity == Verbosity::Quiet) return;
  va_list arguments;
  va_start(arguments, format);
  writeLine(format, arguments);
  va_end(arguments);
}

void tellProblem(const char* format, ...) {
  if (verbosity == Verbosity::Quiet) return;
  va_list arguments;
  va_start(arguments, format);
  writeLine(format, arguments, "");
  va_end(arguments);
}

bool statusLineShown() {
  return errorIsTerminal && verbosity != Verbosity::Quiet;
}

void showStatusLine(const char* format, ...) {
  if (!statusLineShown()) return;
  std::array<char, LINE_SIZE> line;
  va_list arguments;
  va_start(arguments, format);
  int length = std::vsnprintf(line.data(), line.size(), format, arguments);
  va_end(arguments);
  if (length < 0) return;
  std::lock_guard<std::mutex> hold(narrationLock);
  eraseStatus();
  std::fputs(line.data(), stderr);
  // vsnprintf returns the uncut length: 600 is stored as 511, the bytes really written.
  statusLength =
      static_cast<size_t>(length) < LINE_SIZE ? static_cast<size_t>(length) : LINE_SIZE - 1;
}

void clearStatusLine() {
  std::lock_guard<std::mutex> hold(narrationLock);
  eraseStatus();
}

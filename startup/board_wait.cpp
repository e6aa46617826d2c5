/*
 * Keeps the state of one search for a board and tells a person how it goes. The first
 * noteEmptyScan opens a search and starts its clock; that call and later ones tell a changed
 * reason, check the limit and refresh the status line. noteBoardFound closes the search, so the
 * next empty scan opens a new one with the full limit again. The driver's name is fetched once per
 * search and kept for its messages.
 */
#include "startup/board_wait.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/narration.h"
#include "contracts/mpusbapi.h"
#include "link/board_scan.h"
#include "link/driver_table.h"
#include "startup/board_listing.h"

namespace {

using Clock = std::chrono::steady_clock;

// The status line shows once the wait has lasted this long, so that a board that is
// found at once, or comes back right after a reset, leaves no trace.
constexpr std::chrono::seconds STATUS_DELAY{1};
constexpr size_t TEXT_SIZE = 320;

// The board's name, vendor:product, taken from the selector.
constexpr std::string_view SELECTOR = MPUSB_BOARD_SELECTOR;
// The name is picked from fixed positions, so the build fails unless the selector has the form
// vid_XXXX&pid_XXXX, 17 characters with the two numbers at 4 to 7 and 13 to 16.
static_assert(SELECTOR.substr(0, 4) == "vid_" && SELECTOR.substr(8, 5) == "&pid_" &&
              SELECTOR.size() == 17);
constexpr std::array<char, 10> BOARD_NAME = {SELECTOR[4],  SELECTOR[5],  SELECTOR[6],  SELECTOR[7],
                                             ':',          SELECTOR[13], SELECTOR[14], SELECTOR[15],
                                             SELECTOR[16], '\0'};

// A search's state, on the main thread alone.
bool searching = false;
Clock::time_point searchStart;
long shownSeconds = 0;
std::array<char, TEXT_SIZE> driverText{};
std::array<char, TEXT_SIZE> toldReason{};
// Points at the caller's string, not at a copy, so that string must last as long as searches can
// run out.
const char* waitSetting = nullptr;
// A negative value means no limit.
std::chrono::duration<double> waitLimit{-1};

uint32_t scanNoteKind(std::span<char> text) {
  text[0] = '\0';
  MPUSB_SCAN_NOTE note{};
  if (usbDriver.MPUSBGetScanNote == nullptr ||
      usbDriver.MPUSBGetScanNote(MPUSB_BOARD_SELECTOR, &note) == 0) {
    return MPUSB_SCAN_NOTHING;
  }
  // Ends the text whatever the driver wrote, so that the copy below cannot read past the array.
  note.text[sizeof note.text - 1] = '\0';
  std::snprintf(text.data(), text.size(), "%s", note.text);
  return note.kind;
}

// Tells a reason once each time it changes: a mistake that waiting does not mend at once
// and whatever stderr is, others in the narrative.
void tellReason() {
  std::array<char, TEXT_SIZE> reason{};
  uint32_t kind = scanNoteKind(reason);
  if (std::strcmp(reason.data(), toldReason.data()) == 0) return;
  // An empty reason is remembered too, so one that goes away and comes back is told again.
  toldReason = reason;
  if (reason[0] == '\0') return;
  if (kind == MPUSB_SCAN_SETTING || kind == MPUSB_SCAN_NO_BUS) {
    warn("no board can be found: %s", reason.data());
  } else {
    narrate(Verbosity::Events, "no board yet: %s", reason.data());
  }
}

void beginSearch(Clock::time_point now) {
  searching = true;
  searchStart = now;
  shownSeconds = 0;
  toldReason[0] = '\0';
  describeDriver(driverText);
  narrate(Verbosity::Events, "waiting for a board %s through %s", boardName(), driverText.data());
}

bool waitIsOver(Clock::time_point now) {
  // A limit of 0 is a real one: the first empty scan has waited 0 s, which is not less than 0, and
  // the search is over at once.
  if (waitLimit.count() < 0 || now - searchStart < waitLimit) return false;
  clearStatusLine();
  warn("no board %s within %s=%s s through %s%s%s", boardName(), "BRINEHOST_WAIT", waitSetting,
       driverText.data(), toldReason[0] != '\0' ? ": " : "", toldReason.data());
  return true;
}

}  // namespace

const char* boardName() {
  return BOARD_NAME.data();
}

void scanReason(std::span<char> text) {
  scanNoteKind(text);
}

void setWaitLimit(const char* setting) {
  waitLimit = std::chrono::duration<double>(-1);
  if (setting == nullptr || *setting == '\0') return;
  char* end = nullptr;
  double seconds = std::strtod(setting, &end);
  // The comparison is negated so that "nan", which strtod accepts, is refused as well. "5s" fails
  // because the parse stops at the s.
  if (*end != '\0' || !(seconds >= 0) || seconds > 1e9) {
    warn("BRINEHOST_WAIT=%s is no number of seconds; the wait for a board has no limit", setting);
    return;
  }
  waitSetting = setting;
  waitLimit = std::chrono::duration<double>(seconds);
}

bool noteEmptyScan() {
  Clock::time_point now = Clock::now();
  if (!searching) beginSearch(now);
  // Comes before the check of the limit, so that the final warning carries the reason from this
  // very scan.
  tellReason();
  if (waitIsOver(now)) return true;
  if (!statusLineShown()) return false;
  auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - searchStart);
  // Scans come far more often than once a second, so the line is redrawn only when the whole
  // second changes: at 2.4 s with 2 shown, nothing is done.
  if (waited < STATUS_DELAY || waited.count() == shownSeconds) return false;
  shownSeconds = static_cast<long>(waited.count());
  showStatusLine("waiting for a board %s through %s%s%s ... %ld s", boardName(), driverText.data(),
                 toldReason[0] != '\0' ? ": " : "", toldReason.data(), shownSeconds);
  return false;
}

void noteBoardFound(int instance) {
  clearStatusLine();
  // Done before the return for low verbosity, since the search must end however little is
  // narrated.
  searching = false;
  if (verbosity < Verbosity::Events) return;
  std::array<char, TEXT_SIZE> place{};
  describePlace(foundBoard, place);
  if (place[0] == '\0' && foundBoard.serial[0] == '\0') {
    narrate(Verbosity::Events, "board found: instance %d", instance);
    return;
  }
  narrate(Verbosity::Events, "board found: instance %d, %s%s%s%s", instance,
          foundBoard.serial[0] != '\0' ? "serial " : "no serial", foundBoard.serial,
          place[0] != '\0' ? ", " : "", place.data());
}

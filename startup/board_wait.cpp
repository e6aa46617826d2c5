#include "startup/board_wait.h"

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "common/narration.h"
#include "link/mpusbapi.h"

namespace {

using Clock = std::chrono::steady_clock;

// The status line shows once the wait has lasted this long, so that a board that is
// found at once, or comes back right after a reset, leaves no trace.
constexpr std::chrono::seconds STATUS_DELAY{1};

// The status line names the board as vendor:product, taken from the selector.
constexpr std::string_view SELECTOR = MPUSB_BOARD_SELECTOR;
static_assert(SELECTOR.substr(0, 4) == "vid_" && SELECTOR.substr(8, 5) == "&pid_" &&
              SELECTOR.size() == 17);
constexpr int VENDOR_AT = 4;
constexpr int PRODUCT_AT = 13;

bool searching = false;
Clock::time_point searchStart;
long shownSeconds = 0;

// The server that the USB/IP driver asks, where one is named.
const char* serverNote() {
  const char* server = std::getenv("MPUSBAPI_SERVER");
  return server != nullptr && *server != '\0' ? server : nullptr;
}

}  // namespace

void noteEmptyScan() {
  Clock::time_point now = Clock::now();
  if (!searching) {
    searching = true;
    searchStart = now;
    shownSeconds = 0;
    const char* server = serverNote();
    narrate(Verbosity::Events, "waiting for a board %s%s%s", MPUSB_BOARD_SELECTOR,
            server != nullptr ? " at MPUSBAPI_SERVER=" : "", server != nullptr ? server : "");
    return;
  }
  if (!statusLineShown()) return;
  auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - searchStart);
  if (waited < STATUS_DELAY || waited.count() == shownSeconds) return;
  shownSeconds = static_cast<long>(waited.count());
  const char* server = serverNote();
  showStatusLine("waiting for a board %.4s:%.4s%s%s ... %ld s", SELECTOR.data() + VENDOR_AT,
                 SELECTOR.data() + PRODUCT_AT, server != nullptr ? " at " : "",
                 server != nullptr ? server : "", shownSeconds);
}

void noteBoardFound(int instance) {
  clearStatusLine();
  searching = false;
  narrate(Verbosity::Events, "board found: instance %d", instance);
}

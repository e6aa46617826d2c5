/*
 * Prints a line for each board record that the scan delivers, up to a fixed number, and turns the
 * outcome into an exit status. printBoardList loads the library before it asks for records, and
 * judges them by the same reason test that words the printed line. Only when none is usable does
 * it gather the driver's name and the scan's reason for a warning. The place and driver texts go
 * into spans that the caller supplies, because the wait for a board uses them too.
 */
#include "startup/board_listing.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "common/narration.h"
#include "link/board_scan.h"
#include "link/driver_table.h"
#include "startup/board_wait.h"

namespace {

// More than any bench holds; the rest are counted, not shown.
constexpr size_t LISTED_LIMIT = 32;
constexpr size_t TEXT_SIZE = 512;

MPUSB_BOARD_RECORD listed[LISTED_LIMIT];

// Why a board cannot be used, or "" when it can.
const char* unusableReason(const MPUSB_BOARD_RECORD& record) {
  // The state is judged before the product text, so the driver's own reason comes first. A missing
  // reason becomes "?", because an empty string would count the board as usable.
  if (record.state != MPUSB_BOARD_USABLE) return record.reason[0] != '\0' ? record.reason : "?";
  if (!isBoardProductText(record.product))
    return "not a board of ours: its product text does not begin with QUAYLINK";
  return "";
}

void printRecord(const MPUSB_BOARD_RECORD& record) {
  std::array<char, TEXT_SIZE> place{};
  describePlace(record, place);
  if (record.instance == MPUSB_NOT_COUNTED) {
    std::fputs("not counted: ", stdout);
  } else {
    std::printf("instance %u: ", record.instance);
  }
  std::printf("%s, ", record.product[0] != '\0' ? record.product : "(no product text)");
  if (record.serial[0] != '\0') {
    std::printf("serial %s", record.serial);
  } else {
    std::fputs("no serial", stdout);
  }
  std::printf(", %s", place[0] != '\0' ? place.data() : "place not told by the driver library");
  const char* reason = unusableReason(record);
  if (*reason != '\0') {
    std::printf(": %s: %s",
                record.state == MPUSB_BOARD_NOT_CHOSEN ? "not chosen" : "cannot be used", reason);
  }
  std::fputc('\n', stdout);
}

}  // namespace

void describePlace(const MPUSB_BOARD_RECORD& record, std::span<char> text) {
  text[0] = '\0';
  if (record.place[0] == '\0') return;
  if (record.server[0] != '\0') {
    std::snprintf(text.data(), text.size(), "busid %s on %s", record.place, record.server);
  } else {
    std::snprintf(text.data(), text.size(), "port %s", record.place);
  }
}

void describeDriver(std::span<char> text) {
  MPUSB_SCAN_NOTE note{};
  // The entry in the driver table can be null, so it is tested before the call. Without a note
  // that names a driver, the library's file name serves instead.
  if (usbDriver.MPUSBGetScanNote != nullptr &&
      usbDriver.MPUSBGetScanNote(MPUSB_BOARD_SELECTOR, &note) != 0 && note.driver[0] != '\0') {
    std::snprintf(text.data(), text.size(), "the %s driver%s%s", note.driver,
                  note.server[0] != '\0' ? " at " : "", note.server);
    return;
  }
  std::array<char, 4096> path{};
  if (!driverLibraryPath(path)) {
    std::snprintf(text.data(), text.size(), "mpusbapi");
    return;
  }
  const char* name = path.data();
  for (const char* p = path.data(); *p != '\0'; ++p) {
    // Keeps what follows the last separator of either kind: "/opt/lib/x.so" gives "x.so", and a
    // path without one stays whole.
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  std::snprintf(text.data(), text.size(), "%s", name);
}

int printBoardList() {
  loadDriverLibrary();
  uint32_t count = listBoards(listed);
  // The count can be larger than the array: for 40 boards, 32 lines are printed and then "and 8
  // more".
  size_t shown = count < LISTED_LIMIT ? count : LISTED_LIMIT;
  size_t usable = 0;
  for (size_t k = 0; k < shown; ++k) {
    printRecord(listed[k]);
    if (listed[k].instance != MPUSB_NOT_COUNTED && *unusableReason(listed[k]) == '\0') ++usable;
  }
  if (count > shown) std::printf("and %zu more\n", count - shown);
  if (usable > 0) return 0;
  std::array<char, TEXT_SIZE> driver{};
  describeDriver(driver);
  std::array<char, TEXT_SIZE> reason{};
  scanReason(reason);
  warn("no usable board %s through %s%s%s", boardName(), driver.data(),
       reason[0] != '\0' ? ": " : "", reason.data());
  return 1;
}

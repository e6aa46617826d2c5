/*
 * Turns a libusb error on a board into two messages: a scan note, set at each report, and a line
 * on standard error, held back while the same board and cause are still remembered. A report first
 * builds the board's identity from its port path, ids and error, then sets the note, and prints
 * only if the table of remembered boards lacks that identity.
 */
#include "drivers/libusb/board_report.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "base/thread_safety.h"
#include "drivers/common/scan_note.h"

namespace boardreport {
namespace {

constexpr size_t REMEMBERED = 32;
constexpr size_t PATH_SIZE = 40;

struct Told {
  std::array<char, PATH_SIZE> path{};
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  int error = 0;
};

// Guards the boards already told of. Taken with the driver's table lock held, never the
// other way round; no lock is taken after it.
Mutex toldLock;
std::array<Told, REMEMBERED> told GUARDED_BY(toldLock);
size_t toldCount GUARDED_BY(toldLock) = 0;

// True the first time this board and cause come up.
bool firstTime(const Told& board) {
  // Held over both the search and the insertion, so two threads that report the same board at once
  // cannot both find it new.
  MutexLock hold(toldLock);
  for (size_t i = 0; i < toldCount; ++i) {
    const Told& seen = told[i];
    // The paths compare as whole arrays, bytes after the NUL included; they match because each
    // path starts zeroed.
    if (seen.error == board.error && seen.vendorId == board.vendorId &&
        seen.productId == board.productId && seen.path == board.path) {
      return false;
    }
  }
  // Past the table's end the oldest is forgotten: a repeat beats silence.
  told[toldCount < REMEMBERED ? toldCount++ : (board.vendorId + board.error) % REMEMBERED] = board;
  return true;
}

}  // namespace

const char* causeOf(int error) {
  switch (error) {
    case LIBUSB_ERROR_ACCESS:
      return "permission denied. Install the udev rule packaging/60-brinehost.rules in "
             "/etc/udev/rules.d/, reload the rules (sudo udevadm control --reload-rules), "
             "then unplug the board and plug it in again";
    case LIBUSB_ERROR_BUSY:
      return "it is busy: another program has claimed it";
    default:
      return nullptr;
  }
}

bool portPath(libusb_device* device, char* text, size_t size) {
  std::array<uint8_t, 8> ports{};
  int depth = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
  if (depth < 0) return false;
  int used = std::snprintf(text, size, "%u", static_cast<unsigned>(libusb_get_bus_number(device)));
  // snprintf returns the length it wanted, so used can pass size; the check ends the loop before
  // size - used would wrap. With size 4, "1-2" gives 3, then ".3" makes it 5 and the result is
  // false.
  for (int i = 0; i < depth && used > 0 && static_cast<size_t>(used) < size; ++i) {
    used += std::snprintf(text + used, size - static_cast<size_t>(used), "%c%u", i == 0 ? '-' : '.',
                          static_cast<unsigned>(ports[i]));
  }
  return used > 0 && static_cast<size_t>(used) < size;
}

void reportUnusable(libusb_device* device, int error) {
  Told board;
  if (!portPath(device, board.path.data(), board.path.size())) board.path[0] = '?';
  // Zeroed so that a failed read leaves the ids 0000:0000.
  libusb_device_descriptor descriptor{};
  libusb_get_device_descriptor(device, &descriptor);
  board.vendorId = descriptor.idVendor;
  board.productId = descriptor.idProduct;
  board.error = error;
  // Set before the repeat check, so the host's note stays current even when nothing is printed.
  scannote::set(scannote::Aspect::unusable, MPUSB_SCAN_UNUSABLE,
                "the board on port %s cannot be used: %s", board.path.data(),
                error == LIBUSB_ERROR_ACCESS ? "permission denied (the udev rule is missing)"
                : error == LIBUSB_ERROR_BUSY ? "another program has claimed it"
                                             : libusb_error_name(error));
  if (!firstTime(board)) return;
  const char* cause = causeOf(error);
  std::fprintf(stderr,
               "mpusbapi: the board %04x:%04x on bus %u, port %s, cannot be used: ", board.vendorId,
               board.productId, libusb_get_bus_number(device), board.path.data());
  if (cause != nullptr) {
    std::fprintf(stderr, "%s\n", cause);
  } else {
    std::fprintf(stderr, "%s (%s)\n", libusb_strerror(error), libusb_error_name(error));
  }
}

}  // namespace boardreport

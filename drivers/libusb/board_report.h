// One line on standard error for a board that is there but cannot be used, so that the
// user who waits for it learns why; each board and cause is told once.
#pragma once

#include <libusb.h>

namespace boardreport {

// Tells why `device` could not be opened or claimed: `error` is libusb's error code.
void reportUnusable(libusb_device* device, int error);

// Why a board with that libusb error cannot be used, with what mends it; nullptr for an
// error that libusb's own words must name.
const char* causeOf(int error);

// The board's place: the bus, then the ports from the root hub ("1-2.3"); false if unknown.
bool portPath(libusb_device* device, char* text, size_t size);

}  // namespace boardreport

// Whether a board may have come or gone since the last look, where libusb cannot tell.
//
// On Linux (board_watch_linux.cpp) libusb keeps its device list up to date from udevd's
// events; where no udevd runs (containers, minimal systems) the list stays as it was when
// the context was made. The kernel announces every device on a netlink socket all the
// same: the driver makes a fresh context only when such an announcement arrived.
// Elsewhere (board_watch_portable.cpp) libusb's hotplug events tell of changes where it
// has them; without them the list is made afresh once a second and changes are unwatched.
#pragma once

#include <cstdint>

namespace boardwatch {

enum class Change { timeout, seen, unwatched };

// Waits at most `timeoutMs` for the kernel to announce a change of a USB device; at once
// `unwatched` when the announcements cannot be watched. What it takes in still counts for
// listIsStale. Needs no lock of the caller's; may run beside listIsStale.
Change waitForChange(uint32_t timeoutMs);

// True when the kernel announced a device change since the last call (or the first time
// it is asked) and no udevd runs to tell libusb, so that the device list must be made
// afresh.
bool listIsStale();

}  // namespace boardwatch

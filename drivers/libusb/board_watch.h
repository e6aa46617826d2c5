// Whether a board may have come or gone since the last look, where libusb cannot tell.
//
// libusb keeps its device list up to date from udevd's events; where no udevd runs
// (containers, minimal systems) the list stays as it was when the context was made. The
// kernel announces every device on a netlink socket all the same: the driver makes a
// fresh context only when such an announcement arrived.
#pragma once

namespace boardwatch {

// True when the kernel announced a device change since the last call (or the first time
// it is asked) and no udevd runs to tell libusb, so that the device list must be made
// afresh.
bool listIsStale();

}  // namespace boardwatch

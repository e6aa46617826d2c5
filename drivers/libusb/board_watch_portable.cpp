// The board watch where the kernel's device announcements cannot be read (any POSIX system
// but Linux): libusb's own hotplug events where it has them, else a fresh device list once
// a second and no watch of changes.
#include <libusb.h>

#include <atomic>
#include <chrono>

#include "base/thread_safety.h"
#include "drivers/libusb/board_watch.h"

namespace boardwatch {
namespace {

// Guards the watch's own context. The driver's table lock may be held when it is taken;
// no lock of the driver's is taken after it (libusb's own only, in libusb_init).
Mutex watchLock;
libusb_context* watchContext GUARDED_BY(watchLock) = nullptr;
bool watchFailed GUARDED_BY(watchLock) = false;
// Set by the hotplug callback, which runs inside the event handling of waitForChange.
std::atomic<bool> changeSeen{false};

int LIBUSB_CALL deviceChanged(libusb_context*, libusb_device*, libusb_hotplug_event, void*) {
  changeSeen = true;
  return 0;  // stay registered
}

// A context of the watch's own with a hotplug callback on every device, or nullptr.
libusb_context* hotplugContext() REQUIRES(watchLock) {
  if (watchContext != nullptr || watchFailed) return watchContext;
  watchFailed = true;
  if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) == 0) return nullptr;
  if (libusb_init(&watchContext) != 0) {
    watchContext = nullptr;
    return nullptr;
  }
  auto events = static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                   LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
  if (libusb_hotplug_register_callback(watchContext, events, LIBUSB_HOTPLUG_NO_FLAGS,
                                       LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                       LIBUSB_HOTPLUG_MATCH_ANY, deviceChanged, nullptr,
                                       nullptr) != LIBUSB_SUCCESS) {
    libusb_exit(watchContext);
    watchContext = nullptr;
    return nullptr;
  }
  watchFailed = false;
  return watchContext;
}

}  // namespace

bool listIsStale() {
  MutexLock hold(watchLock);
  // With hotplug, libusb keeps every context's list up to date itself.
  if (hotplugContext() != nullptr) return false;
  // Without it, a fresh list once a second: a whole scan every few milliseconds would
  // cost a core.
  static auto lastFresh = std::chrono::steady_clock::time_point{};
  auto now = std::chrono::steady_clock::now();
  if (now - lastFresh < std::chrono::seconds(1)) return false;
  lastFresh = now;
  return true;
}

Change waitForChange(uint32_t timeoutMs) {
  libusb_context* context = nullptr;
  {
    MutexLock hold(watchLock);
    context = hotplugContext();
  }
  if (context == nullptr) return Change::unwatched;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!changeSeen.exchange(false)) {
    auto left =
        std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Change::timeout;
    timeval wait{static_cast<time_t>(left.count() / 1000000),
                 static_cast<suseconds_t>(left.count() % 1000000)};
    if (libusb_handle_events_timeout_completed(context, &wait, nullptr) != 0) {
      return Change::unwatched;
    }
  }
  return Change::seen;
}

}  // namespace boardwatch

#include "drivers/libusb/board_watch.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/thread_safety.h"

namespace boardwatch {
namespace {

// The kernel's own group of device announcements (udevd re-sends them on group 2).
constexpr uint32_t KERNEL_GROUP = 1;
// Announcements that pile up between two looks while a board is being attached.
constexpr int RECEIVE_BUFFER_BYTES = 256 * 1024;
constexpr const char* UDEVD_CONTROL = "/run/udev/control";

// Guards the three below; waitForChange polls the socket without it. Lock order: the
// driver's table lock (held around listIsStale), then this one; none after it.
Mutex watchLock;
int announcements GUARDED_BY(watchLock) = -1;
bool watchFailed GUARDED_BY(watchLock) = false;
bool changeTaken GUARDED_BY(watchLock) =
    false;  // an announcement that waitForChange took, owed to listIsStale

// A descriptor of 3 or above: 0, 1 and 2 belong to the program's standard streams.
int aboveStandardStreams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

bool openAnnouncements() REQUIRES(watchLock) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  fd = aboveStandardStreams(fd);
  if (fd < 0) return false;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &RECEIVE_BUFFER_BYTES, sizeof RECEIVE_BUFFER_BYTES);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = KERNEL_GROUP;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return false;
  }
  announcements = fd;
  return true;
}

// True when an announcement (or an overflow, which lost some) of a USB device was waiting;
// with `anyDevice`, of any device. Takes in every waiting announcement.
bool drainAnnouncements(bool anyDevice = true) REQUIRES(watchLock) {
  bool arrived = false;
  std::array<char, 4096> message;
  for (;;) {
    ssize_t got = recv(announcements, message.data(), message.size(), MSG_DONTWAIT);
    if (got >= 0) {
      // "ACTION@DEVPATH", then KEY=VALUE texts, each ended by a zero byte.
      std::string_view text(message.data(), static_cast<size_t>(got));
      if (anyDevice || text.find(std::string_view("\0SUBSYSTEM=usb\0", 16)) != text.npos) {
        arrived = true;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != ENOBUFS) return arrived;
    arrived = true;
  }
}

// Without announcements, a fresh list once a second: a whole scan every few
// milliseconds would cost a core.
bool staleByClock() {
  static auto lastFresh = std::chrono::steady_clock::time_point{};
  auto now = std::chrono::steady_clock::now();
  if (now - lastFresh < std::chrono::seconds(1)) return false;
  lastFresh = now;
  return true;
}

// True when udevd answers on its control socket; a socket file left by a udevd that has
// ended refuses the connection. Denied access means it is there.
bool udevdListens() {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, UDEVD_CONTROL, sizeof address.sun_path - 1);
  bool listens = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
                 errno == EACCES || errno == EPERM;
  close(fd);
  return listens;
}

}  // namespace

bool listIsStale() {
  MutexLock hold(watchLock);
  if (announcements < 0) {
    if (watchFailed) return !udevdListens() && staleByClock();
    // The list made before the watch began may already be out of date.
    watchFailed = !openAnnouncements();
    return true;
  }
  bool changed = drainAnnouncements() || changeTaken;
  changeTaken = false;
  // libusb hears of every change from udevd, once udevd has given the node its access.
  return changed && !udevdListens();
}

Change waitForChange(uint32_t timeoutMs) {
  int fd = -1;
  {
    MutexLock hold(watchLock);
    if (announcements < 0 && !watchFailed) watchFailed = !openAnnouncements();
    fd = announcements;
  }
  if (fd < 0) return Change::unwatched;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Change::timeout;
    pollfd watched{fd, POLLIN, 0};
    int ready = poll(&watched, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return Change::unwatched;
    if (ready <= 0) continue;
    MutexLock hold(watchLock);
    // Announcements of other devices (disks, network links) wake no scan.
    if (drainAnnouncements(false)) {
      changeTaken = true;
      return Change::seen;
    }
  }
}

}  // namespace boardwatch

#include "platform/posix/path_resolution.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#ifdef __linux__
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#endif

namespace {

#ifdef O_PATH
// Folders on the way are only looked through, never read.
constexpr int STEP_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int STEP_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

constexpr size_t WALK_PATH_SIZE = PATH_MAX;
constexpr int LINK_LIMIT = 40;             // the kernel's own limit of links in one name
constexpr int CLIMB_LIMIT = PATH_MAX / 2;  // deeper than any name could lead

// Closes its descriptor on every way out of a scope.
class Descriptor {
 public:
  explicit Descriptor(int value = -1) : value_(value) {}
  ~Descriptor() { reset(-1); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return value_; }
  int release() { return std::exchange(value_, -1); }
  void reset(int value) {
    if (value_ >= 0) ::close(value_);
    value_ = value;
  }

 private:
  int value_;
};

bool inProcfs(int descriptor) {
#ifdef __linux__
  struct statfs info {};
  return ::fstatfs(descriptor, &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
#else
  (void)descriptor;
  return false;
#endif
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// State of one walk: the folder in which the next component is looked up and what is
// left of the name, links already spliced in.
struct Walk {
  NameRoot root;
  Descriptor current;
  struct stat rootFolder {};  // the confining folder's identity, when beneath it
  int links = 0;
  std::array<char, WALK_PATH_SIZE> rest{};
  size_t at = 0;
};

enum class Step { More, Last, Ended, TooLong };

bool fail(int error) {
  errno = error;
  return false;
}

bool restartAtRoot(Walk& walk) {
  if (walk.root.beneath) return fail(EXDEV);
  walk.current.reset(::open("/", STEP_FLAGS));
  return walk.current.get() >= 0;
}

// True when the folder is `root` or lies under it, judged by climbing its `..` chain by
// descriptor: a folder renamed out of root takes its `..` with it, which no count of the
// name's components could tell.
bool liesUnder(int folder, const struct stat& root) {
  struct stat here {};
  if (::fstat(folder, &here) != 0) return false;
  Descriptor climbed;
  for (int level = 0; level < CLIMB_LIMIT; ++level) {
    if (sameFile(here, root)) return true;
    Descriptor parent(::openat(level == 0 ? folder : climbed.get(), "..", STEP_FLAGS));
    struct stat above {};
    if (parent.get() < 0 || ::fstat(parent.get(), &above) != 0 || sameFile(above, here)) {
      return false;
    }
    climbed.reset(parent.release());
    here = above;
  }
  return false;
}

bool startWalk(Walk& walk, const char* name) {
  size_t length = std::strlen(name);
  if (length == 0) return fail(ENOENT);
  if (length >= walk.rest.size()) return fail(ENAMETOOLONG);
  std::memcpy(walk.rest.data(), name, length + 1);
  if (walk.root.beneath && ::fstat(walk.root.folder, &walk.rootFolder) != 0) return false;
  if (name[0] == '/') return restartAtRoot(walk);
  int start = walk.root.folder == AT_FDCWD ? ::open(".", STEP_FLAGS)
                                           : ::fcntl(walk.root.folder, F_DUPFD_CLOEXEC, 0);
  walk.current.reset(start);
  return start >= 0;
}

// The next component into `component`; Last when nothing but the end of the name follows
// it (a trailing slash makes it More, and the walk then Ended in that folder).
Step takeComponent(Walk& walk, std::array<char, NAME_MAX + 1>& component) {
  const char* text = walk.rest.data();
  while (text[walk.at] == '/') ++walk.at;
  if (text[walk.at] == '\0') return Step::Ended;
  size_t begin = walk.at;
  while (text[walk.at] != '/' && text[walk.at] != '\0') ++walk.at;
  size_t length = walk.at - begin;
  if (length >= component.size()) return Step::TooLong;
  std::memcpy(component.data(), text + begin, length);
  component[length] = '\0';
  return text[walk.at] == '\0' ? Step::Last : Step::More;
}

bool stepInto(Walk& walk, const char* component) {
  walk.current.reset(::openat(walk.current.get(), component, STEP_FLAGS));
  return walk.current.get() >= 0;
}

// `..` of the confining folder is refused, and where the climb led is proved to lie
// under it.
bool stepUp(Walk& walk) {
  struct stat here {};
  if (walk.root.beneath &&
      (::fstat(walk.current.get(), &here) != 0 || sameFile(here, walk.rootFolder))) {
    return fail(EXDEV);
  }
  walk.current.reset(::openat(walk.current.get(), "..", STEP_FLAGS));
  if (walk.current.get() < 0) return false;
  return !walk.root.beneath || liesUnder(walk.current.get(), walk.rootFolder) || fail(EXDEV);
}

// Puts the link's target in place of the link; the walk goes on with the target's first
// component, from the link's folder or, for an absolute target, from the root.
bool followLink(Walk& walk, const char* component) {
  // /proc's links are the magic ones or lead into a process's own entries.
  if (inProcfs(walk.current.get())) return fail(ELOOP);
  if (++walk.links > LINK_LIMIT) return fail(ELOOP);
  std::array<char, WALK_PATH_SIZE> target{};
  ssize_t length = ::readlinkat(walk.current.get(), component, target.data(), target.size());
  if (length < 0) return false;
  const char* after = walk.rest.data() + walk.at;
  size_t afterLength = std::strlen(after);
  if (static_cast<size_t>(length) + afterLength >= target.size()) return fail(ENAMETOOLONG);
  std::memcpy(target.data() + length, after, afterLength + 1);
  walk.rest = target;
  walk.at = 0;
  return walk.rest[0] != '/' || restartAtRoot(walk);
}

// What the last open gave lies under the confining folder: a folder itself, any other file
// by its folder, in which it must still stand.
bool openedInside(Walk& walk, const char* component, int descriptor) {
  struct stat opened {
  }, listed{};
  if (::fstat(descriptor, &opened) != 0) return false;
  if (S_ISDIR(opened.st_mode)) return liesUnder(descriptor, walk.rootFolder);
  return ::fstatat(walk.current.get(), component, &listed, AT_SYMLINK_NOFOLLOW) == 0 &&
         sameFile(opened, listed) && liesUnder(walk.current.get(), walk.rootFolder);
}

// Opens the last component without following a link. Beneath a folder it truncates only
// once what it opened is proved to lie inside, by its descriptor; truncation needs a
// descriptor open for writing, and O_TRUNC asks for write permission in any case.
int openLast(Walk& walk, const char* component, int flags, mode_t mode) {
  bool truncate = walk.root.beneath && (flags & O_TRUNC) != 0;
  int openFlags = flags | O_NOFOLLOW | O_CLOEXEC;
  if (truncate) {
    openFlags &= ~O_TRUNC;
    if ((openFlags & O_ACCMODE) == O_RDONLY) openFlags = (openFlags & ~O_ACCMODE) | O_RDWR;
  }
  Descriptor opened(::openat(walk.current.get(), component, openFlags, mode));
  if (opened.get() < 0 || !walk.root.beneath) return opened.release();
  if (!openedInside(walk, component, opened.get())) {
    errno = EXDEV;
    return -1;
  }
  struct stat info {};
  if (truncate && (::fstat(opened.get(), &info) != 0 ||
                   (S_ISREG(info.st_mode) && ::ftruncate(opened.get(), 0) != 0))) {
    return -1;
  }
  return opened.release();
}

bool isDot(const char* component) {
  return std::strcmp(component, ".") == 0;
}
bool isDotDot(const char* component) {
  return std::strcmp(component, "..") == 0;
}

#if defined(__linux__) && defined(SYS_openat2)

// The kernel asks for a retry (EAGAIN) when any rename on the machine raced with a `..` of
// a confined name; on a busy machine that may go on, so after this long the walk, which no
// rename misleads, opens the name instead.
constexpr auto RACE_RETRY_TIME = std::chrono::milliseconds(5);

std::atomic<bool> kernelResolves{true};

int openByKernel(NameRoot root, const char* name, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;  // openat2 refuses a mode it would not use
  how.resolve = RESOLVE_NO_MAGICLINKS | (root.beneath ? RESOLVE_BENEATH : 0);
  auto deadline = std::chrono::steady_clock::now() + RACE_RETRY_TIME;
  for (;;) {
    long descriptor = ::syscall(SYS_openat2, root.folder, name, &how, sizeof how);
    if (descriptor >= 0) return static_cast<int>(descriptor);
    if (errno != EAGAIN && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
  }
}

int openByKernelOrWalk(NameRoot root, const char* name, int flags, mode_t mode) {
  if (kernelResolves.load(std::memory_order_relaxed)) {
    int descriptor = openByKernel(root, name, flags, mode);
    if (descriptor >= 0) return descriptor;
    if (errno == ENOSYS) {
      kernelResolves.store(false, std::memory_order_relaxed);
    } else if (errno != EAGAIN && errno != EINTR) {
      return -1;
    }
  }
  return openByWalk(root, name, flags, mode);
}

#else

int openByKernelOrWalk(NameRoot root, const char* name, int flags, mode_t mode) {
  return openByWalk(root, name, flags, mode);
}

#endif

#ifdef __linux__

constexpr size_t STATUS_READ_SIZE = 512;  // "Tgid:" stands within the first few lines
constexpr int PROC_DEPTH_LIMIT = 32;      // deeper than any folder of /proc

// The folder of the open descriptor (itself when it is a folder), proved to hold that very
// file; -1 when it cannot be found.
int folderOf(int descriptor) {
  struct stat opened {};
  if (::fstat(descriptor, &opened) != 0) return -1;
  if (S_ISDIR(opened.st_mode)) return ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  std::array<char, 32> link{};
  std::snprintf(link.data(), link.size(), "/proc/self/fd/%d", descriptor);
  std::array<char, PATH_MAX> path{};
  ssize_t length = ::readlink(link.data(), path.data(), path.size() - 1);
  if (length <= 0 || static_cast<size_t>(length) >= path.size() - 1) return -1;
  char* slash = std::strrchr(path.data(), '/');
  if (slash == nullptr) return -1;
  *slash = '\0';
  Descriptor folder(
      ::open(slash == path.data() ? "/" : path.data(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat listed {};
  if (folder.get() < 0 || ::fstatat(folder.get(), slash + 1, &listed, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameFile(listed, opened)) {
    return -1;
  }
  return folder.release();
}

// The thread group that a process's folder (/proc/PID, /proc/PID/task/TID) names in
// "status", numbered as its procfs instance numbers processes; 0 for any other folder.
long threadGroupOf(int folder) {
  Descriptor status(::openat(folder, "status", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (status.get() < 0) return 0;
  std::array<char, STATUS_READ_SIZE> text{};
  ssize_t length = ::read(status.get(), text.data(), text.size() - 1);
  if (length <= 0) return 0;
  const char* field = std::strstr(text.data(), "\nTgid:");
  return field == nullptr ? 0 : std::strtol(field + 6, nullptr, 10);
}

constexpr ino_t PROC_ROOT_INODE = 1;
constexpr long UNKNOWN_NUMBER = -1;
constexpr long INVISIBLE = 0;  // the instance belongs to a PID namespace that cannot see us

// This process's number in the procfs instance whose root is `top`: what its "self"
// names. An instance counts the processes of the PID namespace that mounted it, which need
// not be this process's own, so getpid() says nothing about its entries.
long ownNumberIn(int top) {
  struct stat info {};
  // Not a root: a part of /proc bound elsewhere, whose namespace cannot be told.
  if (::fstat(top, &info) != 0 || info.st_ino != PROC_ROOT_INODE) return UNKNOWN_NUMBER;
  std::array<char, 32> self{};
  ssize_t length = ::readlinkat(top, "self", self.data(), self.size() - 1);
  if (length < 0) return errno == ENOENT ? INVISIBLE : UNKNOWN_NUMBER;
  char* end = nullptr;
  long number = std::strtol(self.data(), &end, 10);
  return end == self.data() + length && number > 0 ? number : UNKNOWN_NUMBER;
}

#endif

}  // namespace

int openByWalk(NameRoot root, const char* name, int flags, mode_t mode) {
  Walk walk{root, Descriptor()};
  if (!startWalk(walk, name)) return -1;
  std::array<char, NAME_MAX + 1> component{};
  for (;;) {
    Step step = takeComponent(walk, component);
    if (step == Step::TooLong) {
      errno = ENAMETOOLONG;
      return -1;
    }
    if (step == Step::Ended) return openLast(walk, ".", flags, mode);
    const char* part = component.data();
    bool last = step == Step::Last;
    if (isDot(part) || isDotDot(part)) {
      if (isDotDot(part) && !stepUp(walk)) return -1;
      if (last) return openLast(walk, ".", flags, mode);
      continue;
    }
    struct stat info {};
    if (::fstatat(walk.current.get(), part, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode)) {
      if (!followLink(walk, part)) return -1;
      continue;
    }
    if (last) return openLast(walk, part, flags, mode);
    if (!stepInto(walk, part)) return -1;
  }
}

int openResolved(NameRoot root, const char* name, int flags, mode_t mode) {
  int descriptor = openByKernelOrWalk(root, name, flags, mode);
  if (descriptor >= 0 && isOwnProcessEntry(descriptor)) {
    ::close(descriptor);
    errno = EACCES;
    return -1;
  }
  return descriptor;
}

bool isOwnProcessEntry(int descriptor) {
#ifdef __linux__
  struct statfs system {};
  if (::fstatfs(descriptor, &system) != 0) return true;
  if (system.f_type != PROC_SUPER_MAGIC) return false;
  Descriptor folder(folderOf(descriptor));
  if (folder.get() < 0) return true;
  // The thread groups of the process folders on the way up to the instance's root.
  std::array<long, PROC_DEPTH_LIMIT> groups{};
  size_t found = 0;
  for (int level = 0;; ++level) {
    if (level == PROC_DEPTH_LIMIT) return true;
    long group = threadGroupOf(folder.get());
    if (group > 0) groups[found++] = group;
    Descriptor parent(::openat(folder.get(), "..", STEP_FLAGS));
    struct stat child {
    }, above{};
    if (parent.get() < 0 || ::fstat(folder.get(), &child) != 0 ||
        ::fstat(parent.get(), &above) != 0)
      return true;
    if (!inProcfs(parent.get()) || sameFile(child, above)) break;
    folder.reset(parent.release());
  }
  if (found == 0) return false;
  long own = ownNumberIn(folder.get());
  if (own == UNKNOWN_NUMBER) return true;
  for (size_t i = 0; i < found; ++i) {
    if (groups[i] == own) return true;
  }
  return false;
#else
  (void)descriptor;
  return false;
#endif
}

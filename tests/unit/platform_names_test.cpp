// How the board's file names resolve: none reaches this process's own /proc entries or a
// descriptor's magic link, however it is spelt, and a confining folder holds every name
// inside it. Each table runs through the kernel's resolution and through the walk that
// stands in for it where the kernel has no openat2.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/posix/path_resolution.h"
#include "tests/support/temp_folder.h"

namespace {

constexpr NameRoot WORKING_FOLDER{AT_FDCWD, false};

struct Resolver {
  const char* name;
  int (*open)(NameRoot root, const char* name, int flags);
};

int byKernel(NameRoot root, const char* name, int flags) {
  return openResolved(root, name, flags, 0644);
}

// The walk, with the check of what it opened that openResolved adds.
int byWalk(NameRoot root, const char* name, int flags) {
  int descriptor = openByWalk(root, name, flags, 0644);
  if (descriptor >= 0 && isOwnProcessEntry(descriptor)) {
    ::close(descriptor);
    return -1;
  }
  return descriptor;
}

constexpr Resolver RESOLVERS[] = {{"kernel", byKernel}, {"walk", byWalk}};

// What an open through the resolver gives to read: its first bytes, or nullopt if refused.
// Nothing waits: a standard stream opened by a fault must fail the test, not hang it.
std::optional<std::string> opened(const Resolver& resolver, NameRoot root, const std::string& name,
                                  int flags = O_RDONLY) {
  int descriptor = resolver.open(root, name.c_str(), flags | O_NONBLOCK);
  if (descriptor < 0) return std::nullopt;
  std::array<char, 64> bytes{};
  ssize_t count = (flags & O_ACCMODE) == O_WRONLY ? 0 : ::read(descriptor, bytes.data(), 64);
  ::close(descriptor);
  return std::string(bytes.data(), count > 0 ? static_cast<size_t>(count) : 0);
}

// A second thread of this process, whose /proc/TID entry is not listed but opens.
class OtherThread {
 public:
  OtherThread()
      : thread_([this] {
          started_.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
          finish_.get_future().wait();
        }) {}
  ~OtherThread() {
    finish_.set_value();
    thread_.join();
  }
  pid_t id() { return started_.get_future().get(); }

 private:
  std::promise<pid_t> started_;
  std::promise<void> finish_;
  std::thread thread_;
};

// The names of this process's own entries under a procfs instance: `pid` and `tid` are the
// numbers of this process and of another of its threads as that instance counts them.
std::vector<std::string> ownEntryNames(const std::string& proc, const std::string& pid,
                                       const std::string& tid) {
  return {proc + "/self/mem",
          proc + "/self/maps",
          proc + "/self/environ",
          proc + "/thread-self/mem",
          proc + "/self/status",
          proc + "/self/fdinfo/0",
          proc + "/self",
          proc + "/self/../self/mem",
          proc + "/" + pid + "/mem",
          proc + "/" + pid + "/environ",
          proc + "/" + pid + "/task/" + pid + "/mem",
          proc + "/" + pid + "/task/" + tid + "/maps",
          proc + "/" + tid + "/mem",  // a thread's own entry, which /proc does not list
          proc + "/1/../" + pid + "/maps"};
}

TEST(BoardNames, NoSpellingReachesTheOwnProcessEntriesOrAMagicLink) {
  fake::TempFolder folder;
  folder.write("plain", "plain text");
  ASSERT_EQ(::symlink("/proc/self", folder.file("self").c_str()), 0);
  ASSERT_EQ(::symlink("/proc/self/mem", folder.file("mem").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/fd", folder.file("fds").c_str()), 0);
  ASSERT_EQ(::symlink("../../../../../../../../proc/self", folder.file("up").c_str()), 0);
  ASSERT_EQ(::symlink("plain", folder.file("plain-link").c_str()), 0);
  OtherThread other;
  std::string pid = std::to_string(::getpid());
  std::string tid = std::to_string(other.id());
  std::string parent = std::to_string(::getppid());
  const std::vector<std::string> refused = {
      "/proc/self/mem",
      "/proc/self/maps",
      "/proc/thread-self/mem",
      "/proc/" + pid + "/mem",
      "/proc/" + pid + "/task/" + pid + "/mem",
      "/proc/" + tid + "/mem",  // a thread's own entry, which /proc does not list
      "/proc/" + pid + "/task/" + tid + "/maps",
      "/proc/self/fdinfo/0",
      "/proc/self",
      "/proc/net/dev",  // /proc/net leads to /proc/self/net
      "/proc/self/fd/0",
      "/proc/self/exe",
      "/proc/self/cwd/.",
      "/proc/" + parent + "/fd/0",  // another process's magic link
      "/dev/fd/0",
      "/dev/stdin",
      "/dev/stderr",
      "/proc/self/../self/mem",
      "/proc/1/../self/mem",
      "/dev/../proc/" + pid + "/./mem",
      "//proc///self//mem",
      folder.file("self") + "/mem",
      folder.file("mem"),
      folder.file("fds") + "/0",
      folder.file("up") + "/mem",
  };
  const std::vector<std::string> allowed = {"/proc/version", "/proc/" + parent + "/status",
                                            "/dev/null", folder.file("plain-link")};
  for (const Resolver& resolver : RESOLVERS) {
    for (const std::string& name : refused) {
      EXPECT_EQ(opened(resolver, WORKING_FOLDER, name), std::nullopt)
          << resolver.name << ": " << name;
      EXPECT_EQ(opened(resolver, WORKING_FOLDER, name, O_WRONLY), std::nullopt)
          << resolver.name << ": " << name << " for writing";
    }
    for (const std::string& name : allowed) {
      EXPECT_NE(opened(resolver, WORKING_FOLDER, name), std::nullopt)
          << resolver.name << ": " << name;
    }
  }
}

// outer/outside.txt beside outer/box, the confining folder, with links that stay in it
// and links that lead out.
class ConfiningFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    outer.write("outside.txt", "outside");
    std::filesystem::create_directories(box() + "/sub");
    outer.write("box/inside.txt", "inside");
    outer.write("box/sub/deeper.txt", "deeper");
    link("../outside.txt", "escape");
    link(outer.file("outside.txt"), "absolute");
    link("sub/deeper.txt", "inward");
    link("sub", "subdir");
    link("loop", "loop");
    link("/proc/self", "proc");
  }
  void TearDown() override { platformConfineFiles(nullptr); }
  std::string box() const { return outer.file("box"); }
  void link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), (box() + "/" + name).c_str()), 0);
  }
  fake::TempFolder outer;
};

TEST_F(ConfiningFolder, NamesStayInsideIt) {
  struct Case {
    std::string name;
    std::optional<std::string> contents;  // nullopt: refused
  } cases[] = {
      {"inside.txt", "inside"},
      {"./sub/deeper.txt", "deeper"},
      {"sub/../inside.txt", "inside"},
      {"inward", "deeper"},
      {"subdir/deeper.txt", "deeper"},
      {"subdir/../inside.txt", "inside"},
      {"../outside.txt", std::nullopt},
      {"sub/../../outside.txt", std::nullopt},
      {"subdir/../../outside.txt", std::nullopt},
      {"..", std::nullopt},
      {box() + "/inside.txt", std::nullopt},  // absolute, even inside
      {outer.file("outside.txt"), std::nullopt},
      {"escape", std::nullopt},
      {"absolute", std::nullopt},
      {"loop", std::nullopt},
      {"proc/mem", std::nullopt},
      {"", std::nullopt},
  };
  int folder = ::open(box().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  for (const Resolver& resolver : RESOLVERS) {
    for (const Case& c : cases) {
      EXPECT_EQ(opened(resolver, {folder, true}, c.name), c.contents)
          << resolver.name << ": " << c.name;
    }
  }
  ::close(folder);
  // The platform's own open, from another working folder.
  ASSERT_TRUE(platformConfineFiles(box().c_str()));
  for (const Case& c : cases) {
    int descriptor = platformOpenFile(c.name.c_str(), FILE_OPEN_RDONLY | FILE_OPEN_BINARY);
    EXPECT_EQ(descriptor >= 0, c.contents.has_value()) << c.name;
    if (descriptor >= 0) {
      EXPECT_EQ(platformCloseFile(descriptor), 0);
    }
  }
}

TEST_F(ConfiningFolder, NothingIsCreatedOutsideIt) {
  ASSERT_TRUE(platformConfineFiles(box().c_str()));
  int flags = FILE_OPEN_WRONLY | FILE_OPEN_CREAT | FILE_OPEN_TRUNC;
  EXPECT_EQ(platformOpenFile("../made.txt", flags), -1);
  EXPECT_EQ(platformOpenFile("escape", flags), -1);
  EXPECT_FALSE(std::filesystem::exists(outer.file("made.txt")));
  EXPECT_EQ(outer.read("outside.txt"), "outside") << "not truncated through the link";
  int made = platformOpenFile("made.txt", flags);
  ASSERT_GE(made, 0);
  EXPECT_EQ(platformCloseFile(made), 0);
  EXPECT_TRUE(std::filesystem::exists(box() + "/made.txt"));
}

TEST_F(ConfiningFolder, AFolderThatCannotBeOpenedRefusesEveryName) {
  EXPECT_FALSE(platformConfineFiles(outer.file("missing").c_str()));
  EXPECT_EQ(platformOpenFile(outer.file("outside.txt").c_str(), FILE_OPEN_RDONLY), -1);
  EXPECT_EQ(platformOpenRegularFile(outer.file("outside.txt").c_str()), nullptr);
  EXPECT_TRUE(platformConfineFiles(nullptr));
  int descriptor = platformOpenFile(outer.file("outside.txt").c_str(), FILE_OPEN_RDONLY);
  EXPECT_GE(descriptor, 0) << "lifted";
  EXPECT_EQ(platformCloseFile(descriptor), 0);
}

// Renames one entry back and forth between two names until it is destroyed, as a busy
// machine or a hostile program does beside the host.
class Renamer {
 public:
  Renamer(const std::string& home, const std::string& away)
      : thread_([this, home, away] {
          while (!stop_.load()) {
            if (::rename(home.c_str(), away.c_str()) == 0) ::rename(away.c_str(), home.c_str());
          }
        }) {}
  ~Renamer() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The walk (for kernels without openat2) while box/a is renamed out to outer/away and back:
// a `..` taken inside it then climbs outside, where outer/away/inside.txt waits. Nothing
// may open or truncate that file.
TEST_F(ConfiningFolder, AFolderRenamedOutDuringTheWalkLeadsNowhereOutside) {
  constexpr int ATTEMPTS = 20000;
  std::filesystem::create_directories(box() + "/a/b");
  std::filesystem::create_directories(outer.file("away"));
  const std::string bait = outer.file("away/inside.txt");
  outer.write("away/inside.txt", "outside");
  int folder = ::open(box().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  const char* name = "a/b/../../inside.txt";
  int escapes = 0, truncations = 0, insideReads = 0;
  {
    Renamer renamer(box() + "/a", outer.file("away/a"));
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
      std::optional<std::string> got = opened(RESOLVERS[1], {folder, true}, name);
      escapes += got == "outside";
      insideReads += got == "inside";
      int truncating = openByWalk({folder, true}, name, O_WRONLY | O_TRUNC | O_NONBLOCK, 0);
      if (truncating >= 0) ::close(truncating);
      struct stat info {};
      if (::stat(bait.c_str(), &info) == 0 && info.st_size == 0) {
        ++truncations;
        outer.write("away/inside.txt", "outside");
      }
      if (truncating >= 0) outer.write("box/inside.txt", "inside");
    }
  }
  ::close(folder);
  EXPECT_EQ(escapes, 0) << "reads of the outside file, of " << ATTEMPTS;
  EXPECT_EQ(truncations, 0) << "truncations of the outside file, of " << ATTEMPTS;
  EXPECT_GT(insideReads, 0) << "the name still opens while box/a stands inside";
}

// The walk truncates by descriptor once the file is proved inside: a file inside is still
// truncated, also when opened read-only, as the kernel's own open does.
TEST_F(ConfiningFolder, TheWalkStillTruncatesInside) {
  int folder = ::open(box().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  for (int access : {O_WRONLY, O_RDONLY}) {
    outer.write("box/inside.txt", "inside");
    int descriptor = openByWalk({folder, true}, "sub/../inside.txt", access | O_TRUNC, 0);
    EXPECT_GE(descriptor, 0) << access;
    if (descriptor >= 0) ::close(descriptor);
    EXPECT_EQ(outer.read("box/inside.txt"), "") << access;
  }
  ::close(folder);
}

// The kernel asks for a retry whenever any rename on the machine raced with a `..`; a
// name inside the folder must open all the same.
TEST_F(ConfiningFolder, ANameOpensWhileAnotherProgramRenames) {
  constexpr int OPENS = 2000;
  outer.write("busy", "");
  int folder = ::open(box().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  std::string name;
  for (int step = 0; step < 40; ++step) name += step % 2 == 0 ? "sub/../" : "subdir/../";
  name += "inside.txt";
  int failed = 0;
  {
    Renamer renamer(outer.file("busy"), outer.file("busier"));
    for (int attempt = 0; attempt < OPENS; ++attempt) {
      failed += opened(RESOLVERS[0], {folder, true}, name) != std::optional<std::string>("inside");
    }
  }
  ::close(folder);
  EXPECT_EQ(failed, 0) << "of " << OPENS;
}

void report(int out, const std::string& text) {
  (void)!::write(out, text.data(), text.size());
}

// Runs `work` in a child process, which reports on the descriptor it is given, and gives
// what it reported. Nothing waits longer than the time-out.
std::string inChild(const std::function<void(int out)>& work) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    work(pipe[1]);
    ::_exit(0);
  }
  ::close(pipe[1]);
  std::string reported;
  for (;;) {
    pollfd ready{pipe[0], POLLIN, 0};
    if (::poll(&ready, 1, 30000) <= 0) {
      reported += "\n(no report within 30 s)";
      ::kill(child, SIGKILL);
      break;
    }
    char buffer[512];
    ssize_t count = ::read(pipe[0], buffer, sizeof buffer);
    if (count <= 0) break;
    reported.append(buffer, static_cast<size_t>(count));
  }
  ::close(pipe[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return reported;
}

bool skipped(const std::string& report) {
  return report.rfind("skip:", 0) == 0;
}

// Runs `check` in the first process of a new PID namespace (and of a new mount namespace,
// with `mountNamespace`) and gives what it reported; "skip: ..." when the system made no
// namespace.
std::string inNewPidNamespace(bool mountNamespace, const std::function<std::string()>& check) {
  return inChild([&](int out) {
    int flags = CLONE_NEWPID | (mountNamespace ? CLONE_NEWNS : 0);
    if (::unshare(flags) != 0 && ::unshare(flags | CLONE_NEWUSER) != 0) {
      return report(out,
                    std::string("skip: no PID namespace (unshare: ") + std::strerror(errno) + ")");
    }
    pid_t first = ::fork();
    if (first == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      report(out, check());
      ::_exit(0);
    }
    ::close(out);  // the report ends when the first process does
    if (first > 0) ::waitpid(first, nullptr, 0);
  });
}

// The kernel answers openat2 with ENOSYS from here on, as an old kernel or a container's
// seccomp profile does.
bool refuseOpenat2() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 &&
         ::syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0) == -1 && errno == ENOSYS;
}

// The board's own opens where the kernel has no openat2: they take the walk, and a folder
// renamed out during it neither shows nor truncates the file outside.
TEST_F(ConfiningFolder, WithoutOpenat2ARenameLeadsNowhereOutside) {
  constexpr int ATTEMPTS = 5000;
  std::filesystem::create_directories(box() + "/a/b");
  std::filesystem::create_directories(outer.file("away"));
  outer.write("away/inside.txt", "outside");
  std::string result = inChild([&](int out) {
    if (!refuseOpenat2()) return report(out, "skip: no seccomp filter for openat2");
    if (!platformConfineFiles(box().c_str())) return report(out, "cannot confine");
    const char* name = "a/b/../../inside.txt";
    int escapes = 0, truncations = 0;
    Renamer renamer(box() + "/a", outer.file("away/a"));
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
      int reading = platformOpenFile(name, FILE_OPEN_RDONLY | FILE_OPEN_BINARY);
      std::array<char, 8> bytes{};
      if (reading >= 0 && platformReadFile(reading, bytes.data(), 7) == 7 &&
          std::string(bytes.data()) == "outside") {
        ++escapes;
      }
      if (reading >= 0) platformCloseFile(reading);
      int truncating = platformOpenFile(name, FILE_OPEN_WRONLY | FILE_OPEN_TRUNC);
      if (truncating >= 0) platformCloseFile(truncating);
      if (outer.read("away/inside.txt").empty()) {
        ++truncations;
        outer.write("away/inside.txt", "outside");
      }
      if (truncating >= 0) outer.write("box/inside.txt", "inside");
    }
    report(out, std::to_string(escapes) + " escapes, " + std::to_string(truncations) +
                    " truncations outside");
  });
  if (skipped(result)) GTEST_SKIP() << result;
  EXPECT_EQ(result, "0 escapes, 0 truncations outside") << "of " << ATTEMPTS;
}

// A number as a procfs instance's link names it: "self" gives the process, "thread-self"
// PID/task/TID.
std::string linkedNumber(const std::string& link) {
  std::array<char, 64> target{};
  ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
  std::string text(target.data(), length > 0 ? static_cast<size_t>(length) : 0);
  return text.substr(text.rfind('/') + 1);
}

// Each name that opened through either resolution, one a line.
std::string openedNames(const std::vector<std::string>& names) {
  std::string opens;
  for (const Resolver& resolver : RESOLVERS) {
    for (const std::string& name : names) {
      if (opened(resolver, WORKING_FOLDER, name))
        opens += std::string(resolver.name) + ": " + name + "\n";
    }
  }
  return opens;
}

// This process's entries under `proc`, numbered as that instance numbers them.
std::string ownEntriesThatOpen(const std::string& proc) {
  std::promise<std::string> tid;
  std::promise<void> finish;
  std::thread other([&] {
    tid.set_value(linkedNumber(proc + "/thread-self"));
    finish.get_future().wait();
  });
  std::string names =
      openedNames(ownEntryNames(proc, linkedNumber(proc + "/self"), tid.get_future().get()));
  finish.set_value();
  other.join();
  return names;
}

// In a PID namespace whose /proc is still the outer one, this process's entries there
// carry numbers other than getpid().
TEST(BoardNames, OwnEntriesStayClosedInAnotherPidNamespace) {
  std::string report = inNewPidNamespace(false, [] {
    std::string opens = ownEntriesThatOpen("/proc");
    if (!opened(RESOLVERS[0], WORKING_FOLDER, "/proc/version")) opens += "refused: /proc/version\n";
    return opens;
  });
  if (skipped(report)) GTEST_SKIP() << report;
  EXPECT_EQ(report, "") << "opened in the namespace";
}

// A namespace with its own /proc and the outer one bound beside it: neither instance
// gives this process's entries.
TEST(BoardNames, OwnEntriesStayClosedUnderEveryProcfsInstance) {
  fake::TempFolder folder;
  std::string outerProc = folder.file("outer");
  std::filesystem::create_directories(outerProc);
  std::string report = inNewPidNamespace(true, [&]() -> std::string {
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("/proc", outerProc.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        ::mount("proc", "/proc", "proc", 0, nullptr) != 0) {
      return std::string("skip: no procfs of its own (mount: ") + std::strerror(errno) + ")";
    }
    std::string opens = ownEntriesThatOpen(outerProc) + ownEntriesThatOpen("/proc");
    if (linkedNumber("/proc/self") != "1") opens += "not the namespace's first process\n";
    return opens;
  });
  if (skipped(report)) GTEST_SKIP() << report;
  EXPECT_EQ(report, "") << "opened in the namespace";
}

// Opens on a thread of its own, so that an open that waits (a FIFO without a writer)
// fails the test instead of hanging it; the FIFO is then opened for writing to free it.
std::optional<bool> opensAsRegularFile(const std::string& name, const std::string& fifo) {
  std::promise<bool> result;
  std::future<bool> done = result.get_future();
  std::thread opener([&] {
    std::FILE* file = platformOpenRegularFile(name.c_str());
    if (file != nullptr) std::fclose(file);
    result.set_value(file != nullptr);
  });
  bool finished = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!finished) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  opener.join();
  return finished ? std::optional<bool>(done.get()) : std::nullopt;
}

TEST(RegularFiles, OnlyARegularFileOpensAndNothingWaits) {
  fake::TempFolder folder;
  folder.write("program.hex", ":00000001FF\n");
  ASSERT_EQ(::symlink("program.hex", folder.file("link.hex").c_str()), 0);
  std::string fifo = folder.file("fifo.hex");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    bool opens;
  } cases[] = {
      {folder.file("program.hex"), true},
      {folder.file("link.hex"), true},
      {fifo, false},
      {"/dev/zero", false},
      {folder.path().string(), false},
      {"/proc/self/status", false},
      {folder.file("missing.hex"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(opensAsRegularFile(c.name, fifo), std::optional<bool>(c.opens)) << c.name;
  }
}

}  // namespace

// How the board's file names resolve: none reaches this process's own /proc entries or a
// descriptor's magic link, however it is spelt, and a confining folder holds every name
// inside it. Each table runs through the kernel's resolution and through the walk that
// stands in for it where the kernel has no openat2.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <future>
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

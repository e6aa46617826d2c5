/*
 * Drives the platform's open, read, write, seek and close calls against real files, a FIFO and
 * device files, and compares the replies with the bytes that lie on disk. Text mode is tested for
 * its translation of line ends and Ctrl+Z, binary mode for changing nothing. Many cases turn on
 * where one read stops and the next begins, so most reads go through readInSteps, which records
 * each step separately. Several tests change state of the whole process, such as the file size
 * limit, the umask, signal handlers or the standard descriptors, and put it back before later
 * tests run.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/support/temp_folder.h"

namespace {

// Reads in steps of the given sizes; gives what each step delivered.
std::vector<std::string> readInSteps(int fd, const std::vector<uint32_t>& steps) {
  std::vector<std::string> got;
  for (uint32_t step : steps) {
    std::string buffer(step, '\0');
    int32_t count = platformReadFile(fd, buffer.data(), step);
    // A failed read is recorded as "(failed)", which keeps it apart from the empty string of a
    // read that met the end of the data.
    got.push_back(count < 0 ? "(failed)" : buffer.substr(0, static_cast<size_t>(count)));
  }
  return got;
}

TEST(TextMode, ReadTranslatesAndEndsAtCtrlZ) {
  // The step sizes place the cut. With "ab\r\ncd" and a first read of 3, the CR is the last byte
  // that fits, so its meaning depends on the byte after it: an LF there makes the result "ab\n"
  // and is used up, leaving "cd". With "ab\rxy" that byte is x, so the CR stays and x must still
  // open the next read.
  struct Case {
    const char* why;
    std::string file;
    std::vector<uint32_t> steps;
    std::vector<std::string> expected;
  } cases[] = {
      {"CR LF becomes LF", "a\r\nb\r\n", {10}, {"a\nb\n"}},
      {"a lone CR stays", "a\rb\r\rc", {10}, {"a\rb\r\rc"}},
      {"CR ends one read, LF begins the next", "ab\r\ncd", {3, 10}, {"ab\n", "cd"}},
      {"CR ends one read, another byte follows", "ab\rxy", {3, 10}, {"ab\r", "xy"}},
      {"CR ends the file", "ab\r", {3, 10}, {"ab\r", ""}},
      {"a read of one byte at CR LF", "\r\n\r\n", {1, 1, 1}, {"\n", "\n", ""}},
      {"Ctrl+Z ends the data for good",
       "ab\x1a"
       "cd",
       {10, 10},
       {"ab", ""}},
      {"Ctrl+Z straight after a CR", "a\r\x1a", {2, 10}, {"a\r", ""}},
  };
  fake::TempFolder folder;
  for (const Case& c : cases) {
    folder.write("t.txt", c.file);
    int fd = platformOpenFile(folder.file("t.txt").c_str(), FILE_OPEN_RDONLY);
    ASSERT_GE(fd, 0) << c.why;
    EXPECT_EQ(readInSteps(fd, c.steps), c.expected) << c.why;
    EXPECT_EQ(platformCloseFile(fd), 0);
  }
}

TEST(TextMode, SeekCountsFileBytesAndEndsTheCtrlZStop) {
  fake::TempFolder folder;
  // Six bytes on disk: a, CR, LF, b, Ctrl+Z, c. The literal is split because c is a hexadecimal
  // digit and would otherwise be taken into the \x1a escape.
  folder.write("z.txt",
               "a\r\nb\x1a"
               "c");
  int fd = platformOpenFile(folder.file("z.txt").c_str(), FILE_OPEN_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(readInSteps(fd, {10, 10}), (std::vector<std::string>{"a\nb", ""}));
  // The end is at 6 although the reads delivered only three characters, because offsets count
  // untranslated bytes. Offset 5 then lies just past the Ctrl+Z, and c becomes readable.
  EXPECT_EQ(platformSeekFile(fd, 0, FILE_SEEK_END), 6);
  EXPECT_EQ(platformSeekFile(fd, 5, FILE_SEEK_SET), 5);
  EXPECT_EQ(readInSteps(fd, {10}), std::vector<std::string>{"c"});
  EXPECT_EQ(platformCloseFile(fd), 0);
}

TEST(TextMode, WriteTurnsLfIntoCrLf) {
  fake::TempFolder folder;
  // Longer than the write stage, mostly LFs, so that expansions straddle its end.
  std::string data = "a\nb";
  // Adds 1000 x and 2000 LF, so data holds 3003 bytes with 2001 LFs and the file must hold 5004.
  for (int i = 0; i < 3000; ++i) data += (i % 3 == 0) ? "x" : "\n";
  std::string expected;
  for (char c : data) expected += c == '\n' ? std::string("\r\n") : std::string(1, c);

  int fd = platformOpenFile(folder.file("w.txt").c_str(), FILE_OPEN_WRONLY | FILE_OPEN_CREAT);
  ASSERT_GE(fd, 0);
  // The reply counts the caller's bytes, 3003, and not the larger number that reached the file.
  EXPECT_EQ(platformWriteFile(fd, data.data(), static_cast<uint32_t>(data.size())),
            static_cast<int32_t>(data.size()));
  EXPECT_EQ(platformCloseFile(fd), 0);
  EXPECT_EQ(folder.read("w.txt"), expected);
}

// Files may grow to `bytes` only, as on a disk that fills up there: a write across the
// limit is cut short. The process's own limit, put back when the scope ends.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // The default action of SIGXFSZ ends the process; with the signal ignored, a write beyond the
    // limit returns to its caller instead.
    previousSignal_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // Only the soft limit is lowered. An unprivileged process could not raise a lowered hard limit
    // again, and the destructor's restore would fail.
    limit.rlim_cur = bytes;
    set_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previousSignal_);
  }
  // Must be checked before the write, which would otherwise go through whole and test nothing.
  bool set() const { return set_; }

 private:
  rlimit saved_{};
  void (*previousSignal_)(int) = SIG_DFL;
  bool set_ = false;
};

TEST(TextMode, AWriteCutShortWritesNoHalfOfALineEnd) {
  // In text mode "ab\ncd" becomes a, b, CR, LF, c, d. Room for 3 would take the CR without its LF,
  // so the write must stop at "ab" and reply 2. Room for 4 takes the pair: the file has 4 bytes,
  // but the reply is 3, since the LF counts once.
  struct Case {
    rlim_t room;  // bytes the file may hold
    int32_t reply;
    std::string file;
  } cases[] = {
      {3, 2, "ab"},  // CR LF does not fit
      {4, 3, "ab\r\n"},
      {5, 4, "ab\r\nc"},
      {1, 1, "a"},
  };
  fake::TempFolder folder;
  for (const Case& c : cases) {
    int fd = platformOpenFile(folder.file("cut.txt").c_str(),
                              FILE_OPEN_WRONLY | FILE_OPEN_CREAT | FILE_OPEN_TRUNC);
    ASSERT_GE(fd, 0);
    int32_t reply;
    {
      // The limit holds for the whole process, so this scope ends before the results are compared
      // and reported; test output sent to a file would be subject to it too.
      FileSizeLimit limit(c.room);
      ASSERT_TRUE(limit.set());
      reply = platformWriteFile(fd, "ab\ncd", 6);
    }
    EXPECT_EQ(reply, c.reply) << c.room;
    EXPECT_EQ(platformSeekFile(fd, 0, FILE_SEEK_CUR), static_cast<int32_t>(c.file.size()))
        << c.room << ": the position follows the file";
    EXPECT_EQ(platformCloseFile(fd), 0);
    EXPECT_EQ(folder.read("cut.txt"), c.file) << c.room;
  }
}

TEST(BinaryMode, BytesPassUnchanged) {
  fake::TempFolder folder;
  // Eight bytes with everything text mode treats specially: a CR LF pair, a lone LF, a Ctrl+Z and
  // a CR at the very end.
  const std::string data =
      "a\r\nb\n\x1a"
      "c\r";
  int flags = FILE_OPEN_RDWR | FILE_OPEN_CREAT | FILE_OPEN_BINARY;
  int fd = platformOpenFile(folder.file("b.bin").c_str(), flags);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(platformWriteFile(fd, data.data(), static_cast<uint32_t>(data.size())), 8);
  EXPECT_EQ(platformSeekFile(fd, 0, FILE_SEEK_SET), 0);
  EXPECT_EQ(readInSteps(fd, {3, 10}), (std::vector<std::string>{"a\r\n",
                                                                "b\n\x1a"
                                                                "c\r"}));
  EXPECT_EQ(platformCloseFile(fd), 0);
  EXPECT_EQ(folder.read("b.bin"), data);
}

TEST(TextMode, LookAheadOnAPipeIsKeptForTheNextRead) {
  fake::TempFolder folder;
  std::string fifo = folder.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Read and write at once, so that the open does not wait for a writer.
  int fd = platformOpenFile(fifo.c_str(), FILE_OPEN_RDWR);
  ASSERT_GE(fd, 0);
  // The system's own write puts the bytes in directly. A read of 3 ends at the CR and has to look
  // at x, which a pipe cannot take back by seeking, so x must be held until the next read delivers
  // it ahead of y.
  ASSERT_EQ(::write(fd, "ab\rx", 4), 4);
  EXPECT_EQ(readInSteps(fd, {3}), std::vector<std::string>{"ab\r"});
  EXPECT_EQ(platformSeekFile(fd, 0, FILE_SEEK_CUR), -1);
  ASSERT_EQ(::write(fd, "y", 1), 1);
  EXPECT_EQ(readInSteps(fd, {10}), std::vector<std::string>{"xy"});
  EXPECT_EQ(platformCloseFile(fd), 0);
}

TEST(Files, OnlyStandardAndOwnDescriptorsAreReachable) {
  fake::TempFolder folder;
  folder.write("f", "data");
  int hostOwn = ::open(folder.file("f").c_str(), O_RDONLY);
  ASSERT_GE(hostOwn, 0);
  char byte = 0;
  EXPECT_EQ(platformReadFile(hostOwn, &byte, 1), -1);
  EXPECT_EQ(platformCloseFile(hostOwn), -1);
  // This fails where the process's descriptor limit is 4000 or lower, and the assertion below then
  // stops the test.
  int high = ::dup2(hostOwn, 4000);  // beyond every table
  ASSERT_EQ(high, 4000);
  EXPECT_EQ(platformReadFile(high, &byte, 1), -1);
  EXPECT_EQ(platformWriteFile(high, &byte, 1), -1);
  EXPECT_EQ(platformSeekFile(high, 0, FILE_SEEK_SET), -1);
  EXPECT_EQ(platformCloseFile(high), -1);
  EXPECT_EQ(::read(hostOwn, &byte, 1), 1) << "left open";
  ::close(high);
  ::close(hostOwn);
  EXPECT_EQ(platformSeekFile(-5, 0, FILE_SEEK_SET), -1);
}

TEST(Files, RefusedWritesFailInBothModes) {
  for (int mode : {0, FILE_OPEN_BINARY}) {
    // Every write of data to /dev/full fails for lack of space, while opening it succeeds. An
    // empty write has nothing to refuse and must give 0.
    int fd = platformOpenFile("/dev/full", FILE_OPEN_WRONLY | mode);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(platformWriteFile(fd, "a\nb", 3), -1) << mode;
    EXPECT_EQ(platformWriteFile(fd, "", 0), 0);
    EXPECT_EQ(platformCloseFile(fd), 0);
  }
}

// Global because a signal handler receives only the signal's number.
int leaseHolder = -1;
void giveUpLease(int) {
  ::fcntl(leaseHolder, F_SETLEASE, F_UNLCK);
}

// A file under another holder's write lease (a file server's): the board's open waits for
// the lease to be given up, as an open always did, rather than failing at once.
TEST(Files, AFileUnderALeaseOpensOnceTheHolderGivesItUp) {
  fake::TempFolder folder;
  folder.write("leased", "data");
  leaseHolder = ::open(folder.file("leased").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(leaseHolder, 0);
  struct sigaction release {
  }, previous{};
  // The conflicting open makes the kernel send SIGIO to the lease holder, here this same process,
  // and the handler releases the lease. The flags stay zero, without SA_RESTART, so an open
  // interrupted by the handler is not resumed by the kernel and must succeed all the same.
  release.sa_handler = giveUpLease;
  sigemptyset(&release.sa_mask);
  ASSERT_EQ(::sigaction(SIGIO, &release, &previous), 0);
  if (::fcntl(leaseHolder, F_SETLEASE, F_WRLCK) != 0) {
    ::sigaction(SIGIO, &previous, nullptr);
    ::close(leaseHolder);
    GTEST_SKIP() << "no lease on this file system: " << std::strerror(errno);
  }
  int fd = platformOpenFile(folder.file("leased").c_str(), FILE_OPEN_RDONLY | FILE_OPEN_BINARY);
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    EXPECT_EQ(platformCloseFile(fd), 0);
  }
  ::sigaction(SIGIO, &previous, nullptr);
  ::close(leaseHolder);
}

TEST(Files, CreatedFilesTakeTheUsualPermissions) {
  fake::TempFolder folder;
  mode_t old = umask(027);
  int fd = platformOpenFile(folder.file("p").c_str(), FILE_OPEN_WRONLY | FILE_OPEN_CREAT);
  // Restored before any assertion can leave the test, since the mask belongs to the whole process.
  umask(old);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(platformCloseFile(fd), 0);
  struct stat info {};
  ASSERT_EQ(stat(folder.file("p").c_str(), &info), 0);
  // Mask 027 removes group write and all access for others: 0666 and 0644 both come to 0640, while
  // execute bits would show as 0750.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(Files, AppendAndTruncate) {
  fake::TempFolder folder;
  folder.write("a", "old");
  int fd = platformOpenFile(folder.file("a").c_str(),
                            FILE_OPEN_WRONLY | FILE_OPEN_APPEND | FILE_OPEN_BINARY);
  ASSERT_GE(fd, 0);
  // The seek to the start succeeds, yet the write must still land after "old", because append mode
  // moves to the end for each write.
  EXPECT_EQ(platformSeekFile(fd, 0, FILE_SEEK_SET), 0);
  EXPECT_EQ(platformWriteFile(fd, "+new", 4), 4);
  EXPECT_EQ(platformCloseFile(fd), 0);
  EXPECT_EQ(folder.read("a"), "old+new");
  fd = platformOpenFile(folder.file("a").c_str(), FILE_OPEN_WRONLY | FILE_OPEN_TRUNC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(platformCloseFile(fd), 0);
  EXPECT_EQ(folder.read("a"), "");
}

TEST(Files, AFailedSeekLeavesThePositionWhereItWas) {
  constexpr int32_t MAX = INT32_MAX;
  // The rows build on each other, as each starts from the position the one before left. From 5,
  // INT32_MIN would lead before the start and is refused, so 5 stays; then -3 from the end of ten
  // bytes gives 7.
  struct Step {
    int32_t offset;
    int32_t origin;
    int32_t reply;
    int32_t positionAfter;
  } steps[] = {
      {MAX, FILE_SEEK_SET, MAX, MAX},
      {MAX, FILE_SEEK_CUR, -1, MAX},  // beyond what the board can be told
      {1, FILE_SEEK_CUR, -1, MAX},
      {MAX, FILE_SEEK_END, -1, MAX},
      {-5, FILE_SEEK_SET, -1, MAX},  // before the start: the system refuses
      {5, FILE_SEEK_SET, 5, 5},
      {INT32_MIN, FILE_SEEK_CUR, -1, 5},
      {-3, FILE_SEEK_END, 7, 7},
      {0, 3, -1, 7},  // no such origin
  };
  fake::TempFolder folder;
  folder.write("ten", "0123456789");
  int fd = platformOpenFile(folder.file("ten").c_str(), FILE_OPEN_RDONLY | FILE_OPEN_BINARY);
  ASSERT_GE(fd, 0);
  for (const Step& step : steps) {
    EXPECT_EQ(platformSeekFile(fd, step.offset, step.origin), step.reply)
        << step.offset << " from " << step.origin;
    EXPECT_EQ(platformSeekFile(fd, 0, FILE_SEEK_CUR), step.positionAfter)
        << "after " << step.offset << " from " << step.origin;
  }
  // Reading from 7 shows that the real position matches the reported one.
  EXPECT_EQ(readInSteps(fd, {10}), std::vector<std::string>{"789"});
  EXPECT_EQ(platformCloseFile(fd), 0);
}

TEST(Files, ClosedStandardDescriptorsKeepTheirNumbers) {
  struct stat null {};
  ASSERT_EQ(stat("/dev/null", &null), 0);
  // The initial -5 matches none of the expected results, so an outcome that was never filled in
  // fails.
  struct Outcome {
    int reply = -5;
    bool nullInPlace = false;
    int secondReply = -5;
    int opened = -5;
  };
  std::array<Outcome, 3> outcomes;
  fake::TempFolder folder;
  folder.write("f", "x");
  for (int standard = 0; standard <= 2; ++standard) {
    // Empties the stdio buffers while the descriptors still lead to their real targets; text
    // flushed later would go to the replacement and be lost.
    std::fflush(nullptr);
    int saved = ::dup(standard);
    ASSERT_GE(saved, 3);
    Outcome& outcome = outcomes[static_cast<size_t>(standard)];
    outcome.reply = platformCloseFile(standard);
    struct stat now {};
    // The device number identifies /dev/null whatever path opened it.
    outcome.nullInPlace =
        fstat(standard, &now) == 0 && now.st_rdev == null.st_rdev && S_ISCHR(now.st_mode);
    outcome.secondReply = platformCloseFile(standard);
    // The system hands out the lowest free number, so a standard number left free would come back
    // here, and the host's own output could then run into the board's file.
    outcome.opened = platformOpenFile(folder.file("f").c_str(), FILE_OPEN_RDONLY);
    platformCloseFile(outcome.opened);
    // The test's own streams come back before anything is reported on them.
    ::dup2(saved, standard);
    ::close(saved);
  }
  for (int standard = 0; standard <= 2; ++standard) {
    const Outcome& outcome = outcomes[static_cast<size_t>(standard)];
    EXPECT_EQ(outcome.reply, 0) << standard;
    EXPECT_TRUE(outcome.nullInPlace) << standard;
    EXPECT_EQ(outcome.secondReply, -1) << standard << ": closed for the board";
    EXPECT_GE(outcome.opened, 3) << standard << ": the number stays taken";
  }
}

}  // namespace

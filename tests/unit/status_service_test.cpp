/*
 * Checks how a status request is answered and when a hex file counts as a new build. The first
 * tests exercise platformFileWriteTime alone, on real files with fixed write times and with
 * writers in this or another process. The StatusQuery tests then run scripted steps through
 * serveRequests and the download job, and compare the flag in byte 0 of the reply and the time
 * left in hexFileTime. Those steps share global state (devMode, downloadPending, hexFileTime,
 * hexBaseName), so SetUp and the order of the steps decide each result.
 */
#include "service/status_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/board_requests.h"
#include "common/shared_state.h"
#include "download/download_job.h"
#include "download/hex_watch.h"
#include "link/driver_table.h"
#include "link/pipes.h"
#include "platform/file_time.h"
#include "service/request_loop.h"
#include "startup/command_line.h"
#include "tests/support/fake_board.h"
#include "tests/support/temp_path.h"

namespace {

using fake::Bytes;
using fake::Endpoint;

// 2020-01-01 00:00:00 UTC as seconds since 1970, and as 100-ns intervals since 1601.
constexpr time_t YEAR_2020 = 1577836800;
// The two epochs lie 11644473600 seconds apart: (1577836800 + 11644473600) * 10000000 =
// 132223104000000000.
constexpr uint64_t YEAR_2020_FILETIME = 132223104000000000ULL;

// Sets access and write time alike. A failed ASSERT in here returns from this helper alone; the
// calling test runs on, marked as failed.
void setWriteTime(const std::string& path, time_t seconds, long nanoseconds) {
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
}

void writeFile(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so no descriptor open for writing is
  // left to disturb a later look at the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Empty when read leases work on the temporary folder, else why they do not.
std::optional<std::string> leasesUnavailable() {
  std::string path = tempPath("lease_probe");
  writeFile(path, "x");
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return std::string("cannot open a file to probe");
  std::optional<std::string> why;
  // The kernel grants a read lease only on a descriptor opened read-only and while nobody has the
  // file open for writing. The file was just written and closed, so a refusal here points to the
  // file system or the permissions.
  if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    why = std::string("no read lease here: ") + std::strerror(errno);
  } else {
    fcntl(fd, F_SETLEASE, F_UNLCK);
  }
  close(fd);
  return why;
}

// Another process that holds a file open for writing until it is destroyed.
class WritingProcess {
 public:
  // Returns once the child has reported whether its open succeeded, so a test can rely on the file
  // being held. The ready pipe carries that one byte, 'y' or 'n'; the release pipe carries no
  // data, its closing being the signal to leave.
  explicit WritingProcess(const std::string& path) {
    int ready[2];
    int release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      alarm(10);  // ends by itself should the test go wrong
      close(ready[0]);
      // The child must drop its own copy of the writing end, or its read below would never see the
      // end of the pipe.
      close(release[1]);
      int fd = open(path.c_str(), O_WRONLY);
      char mark = fd >= 0 ? 'y' : 'n';
      if (write(ready[1], &mark, 1) != 1) _exit(1);
      char unused;
      while (read(release[0], &unused, 1) > 0) {
      }
      _exit(0);
    }
    // With the parent's copy closed, a child that dies before reporting makes the read below
    // return 0 instead of blocking, and opened() stays false.
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char mark = 0;
    opened_ = read(ready[0], &mark, 1) == 1 && mark == 'y';
    close(ready[0]);
  }
  ~WritingProcess() {
    // Closing comes before waiting: the child leaves its read loop only at the end of the pipe, so
    // the other order would block until its alarm goes off.
    if (release_ >= 0) close(release_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool opened() const { return opened_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool opened_ = false;
};

TEST(FileWriteTime, IsTheLastWriteTimeInWindowsIntervalsWithNanoseconds) {
  std::string path = tempPath("file_time_exact");
  writeFile(path, "x");
  setWriteTime(path, YEAR_2020, 123456789);
  uint64_t time = 0;
  ASSERT_TRUE(platformFileWriteTime(path.c_str(), &time));
  // 123456789 ns are 1234567 whole intervals of 100 ns; the remaining 89 ns are dropped.
  EXPECT_EQ(time, YEAR_2020_FILETIME + 1234567);
  setWriteTime(path, YEAR_2020 - 86400, 0);
  ASSERT_TRUE(platformFileWriteTime(path.c_str(), &time));
  EXPECT_EQ(time, YEAR_2020_FILETIME - 86400ULL * 10000000ULL);
}

TEST(FileWriteTime, OnlyAnExistingPlainFileOpens) {
  std::string folder = tempPath("file_time_folder.hex");
  std::filesystem::create_directories(folder);
  std::string fifo = tempPath("file_time_fifo.hex");
  // A FIFO left by an earlier run would make mkfifo fail with EEXIST.
  std::filesystem::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Any nonzero start value would do; it shows that the failed calls leave the output alone.
  uint64_t time = 7;
  EXPECT_FALSE(platformFileWriteTime(tempPath("no_such_file.hex").c_str(), &time));
  EXPECT_FALSE(platformFileWriteTime(folder.c_str(), &time));
  // Opening a FIFO for reading would wait for a writer without end.
  EXPECT_FALSE(platformFileWriteTime(fifo.c_str(), &time));
  EXPECT_EQ(time, 7u) << "nothing stored on failure";
}

TEST(FileWriteTime, AFileHeldOpenForWritingCannotBeOpened) {
  if (auto why = leasesUnavailable()) GTEST_SKIP() << *why;
  std::string path = tempPath("file_time_held");
  writeFile(path, "x");
  uint64_t time = 0;
  {
    // A read lease conflicts with writers, not with other readers, so this open descriptor must
    // not get in the way.
    int reader = open(path.c_str(), O_RDONLY);
    EXPECT_TRUE(platformFileWriteTime(path.c_str(), &time)) << "other readers are fine";
    close(reader);
  }
  {
    // The writer is in the calling process itself, which must count just as much as one elsewhere.
    int writer = open(path.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    EXPECT_FALSE(platformFileWriteTime(path.c_str(), &time)) << "another descriptor writes";
    close(writer);
  }
  {
    WritingProcess other(path);
    ASSERT_TRUE(other.opened());
    EXPECT_FALSE(platformFileWriteTime(path.c_str(), &time)) << "another process writes";
  }
  EXPECT_TRUE(platformFileWriteTime(path.c_str(), &time)) << "once the writer has gone";
}

// A writer that opens the file while the lease is held makes the kernel signal the
// lease's holder; the signal must not end the program.
TEST(FileWriteTime, AWriterArrivingDuringTheLookDoesNotEndTheProgram) {
  if (auto why = leasesUnavailable()) GTEST_SKIP() << *why;
  std::string path = tempPath("file_time_race");
  writeFile(path, "x");
  // The calls run in a child because the default action of the lease signal, SIGIO, is to
  // terminate the process. If that happens, the looker dies and the test reports the signal, while
  // the test program lives on.
  pid_t looker = fork();
  ASSERT_GE(looker, 0);
  if (looker == 0) {
    alarm(20);
    pid_t writer = fork();
    if (writer == 0) {
      // Never outlives the looker, whatever ends it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The looker may have died before prctl took effect, in which case no death signal would
      // come; a parent id of 1 reveals that.
      if (getppid() == 1) _exit(0);
      alarm(20);
      // Opens for writing over and over, so that some opens fall into the short time in which the
      // looker holds its lease.
      for (;;) close(open(path.c_str(), O_WRONLY));
    }
    uint64_t time = 0;
    // The results are ignored, since each call may meet the writer or miss it; what counts is that
    // the process survives all 20000.
    for (int k = 0; k < 20000; ++k) platformFileWriteTime(path.c_str(), &time);
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    // _exit keeps the forked copy from running the test framework's own shutdown.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(looker, &status, 0), looker);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

enum class Step { Status, Download, WriteAnew, SetEarlier, Remove, HoldWriting, Release };

// One line of a script for StatusQuery::run. A Status step must set pendingFlag, because run
// dereferences it unchecked. An unset timeSeen skips the check of hexFileTime, whereas 0 demands
// that it is cleared.
struct StatusStep {
  const char* what;
  Step step;
  std::optional<uint8_t> pendingFlag = {};  // for Status: the flag answered
  std::optional<uint64_t> timeSeen = {};    // hexFileTime afterwards, where it matters
};

// The write time given to the file by SetUp; T2 belongs to WriteAnew and T0, an hour before 2020
// with no fraction, to SetEarlier.
constexpr uint64_t T1 = YEAR_2020_FILETIME + 1234567;
constexpr uint64_t T2 = T1 + 50000000;  // five seconds later
constexpr uint64_t T0 = YEAR_2020_FILETIME - 10000000ULL * 3600;

class StatusQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    board = &fake::installBoardWithOpenPipes();
    std::string base = tempPath("status_watch");
    // hexBaseName is set without the extension, while the steps work on the same path with ".hex"
    // added.
    std::snprintf(hexBaseName.data(), hexBaseName.size(), "%s", base.c_str());
    watched = base + ".hex";
    writeFile(watched, ":00000001FF\n");
    setWriteTime(watched, YEAR_2020, 123456789);
    // Every test starts with a download owed and no time recorded, whatever the test before left
    // in these globals.
    hexFileTime = FileTime{};
    downloadPending = 1;
  }
  void TearDown() override {
    // Still open only when a test ended between HoldWriting and Release.
    if (writer >= 0) close(writer);
    devMode = 0;
  }

  uint64_t timeSeen() const {
    return static_cast<uint64_t>(hexFileTime.high) << 32 | hexFileTime.low;
  }

  // Performs the steps in order. A failed ASSERT leaves the remaining steps undone, because each
  // builds on the state left by the one before.
  void run(const std::vector<StatusStep>& steps) {
    for (const StatusStep& s : steps) {
      SCOPED_TRACE(s.what);
      switch (s.step) {
        case Step::Status: {
          size_t before = board->writes(Endpoint::Ep1Out).size();
          board->queueRequest(board_requests::request(REQ_STATUS));
          // REQ_END makes serveRequests return after the one request, so each step is a complete
          // run of the loop.
          board->queueRequest(board_requests::request(REQ_END));
          ASSERT_EQ(serveRequests(), 0);
          std::vector<Bytes> replies = board->writes(Endpoint::Ep1Out);
          // Earlier replies stay in the board's record, so exactly one more must have appeared,
          // and the newest is the one examined.
          ASSERT_EQ(replies.size(), before + 1);
          ASSERT_EQ(replies.back().size(), ARG_BLOCK_SIZE);
          EXPECT_EQ(replies.back()[0], *s.pendingFlag);
          break;
        }
        case Step::Download: {  // REQ_DOWNLOAD of the watched file, and its job to the end
          board->queueRequest(board_requests::downloadRequest(0x9D000000, watched));
          board->queueRequest(board_requests::request(REQ_END));
          ASSERT_EQ(serveRequests(), 0);
          // The loop can return before the job has finished; without this wait the next step could
          // see the flag or the time half way through a download.
          ASSERT_TRUE(waitForDownloadJobEnd(std::chrono::seconds(10)));
          break;
        }
        case Step::WriteAnew:
          writeFile(watched, ":00000001FF\n");
          // Writing stamps the file with the current time, so the time is set afterwards to give
          // the predictable T2.
          setWriteTime(watched, YEAR_2020 + 5, 123456789);
          break;
        case Step::SetEarlier:
          setWriteTime(watched, YEAR_2020 - 3600, 0);
          break;
        case Step::Remove:
          std::filesystem::remove(watched);
          break;
        case Step::HoldWriting:
          // Opened without O_TRUNC and never written to, so the write time stays what it was and
          // T1 can reappear after Release.
          writer = open(watched.c_str(), O_WRONLY);
          ASSERT_GE(writer, 0);
          break;
        case Step::Release:
          close(writer);
          // Keeps TearDown from closing the same descriptor number again.
          writer = -1;
          break;
      }
      if (s.timeSeen) {
        EXPECT_EQ(timeSeen(), *s.timeSeen);
      }
    }
  }

  fake::FakeBoard* board = nullptr;
  std::string watched;
  int writer = -1;
};

// The recorded time of 0 in each status step is the evidence that the file was not looked at.
TEST_F(StatusQuery, WithoutDevTheFlagFollowsTheDownloadAloneAndTheFileIsNeverLookedAt) {
  devMode = 0;
  run({{"before the download", Step::Status, 1, 0},
       {"asked again", Step::Status, 1, 0},
       {"", Step::Download},
       {"after the download", Step::Status, 0, 0},
       {"", Step::WriteAnew},
       {"a new file changes nothing", Step::Status, 0, 0},
       {"", Step::Remove},
       {"nor does a missing one", Step::Status, 0, 0}});
}

// An offer outlasts the comparison that raised it: after WriteAnew the first status stores T2 and
// answers 1, and the second, with the time unchanged, still answers 1 until Download. Any
// difference counts, including an earlier time, and a removed file resets the time to 0 so that
// its return is a change again.
TEST_F(StatusQuery, WithDevEachNewBuildIsOffered) {
  devMode = 1;
  run({{"owed from the start, the file not looked at", Step::Status, 1, 0},
       {"the job records the time of the build it sent", Step::Download, {}, T1},
       {"unchanged after the download", Step::Status, 0, T1},
       {"", Step::WriteAnew},
       {"written anew", Step::Status, 1, T2},
       {"owed until the board asks for it", Step::Status, 1, T2},
       {"", Step::Download, {}, T2},
       {"", Step::Status, 0, T2},
       {"", Step::SetEarlier},
       {"an earlier time is a change too", Step::Status, 1, T0},
       {"", Step::Download, {}, T0},
       {"", Step::Remove},
       {"no file: not owed, the time cleared", Step::Status, 0, 0},
       {"", Step::WriteAnew},
       {"there again: owed", Step::Status, 1, T2}});
}

// The build is offered again although its time is still T1: the status during the hold cleared the
// recorded time to 0, and T1 differs from that.
TEST_F(StatusQuery, WithDevAFileHeldOpenForWritingIsOfferedOnceReleased) {
  if (auto why = leasesUnavailable()) GTEST_SKIP() << *why;
  devMode = 1;
  run({{"", Step::Download, {}, T1},
       {"", Step::HoldWriting},
       {"a build still being written", Step::Status, 0, 0},
       {"", Step::Release},
       {"offered once written", Step::Status, 1, T1}});
}

TEST_F(StatusQuery, RepliesWithTheArgumentBlockAndPausesBeforeTheNextRead) {
  argBlock = ArgBlock{};
  std::memcpy(argBlock.programName.data(), "blink", 5);
  std::memcpy(argBlock.arg1.data(), "one", 3);
  std::memcpy(argBlock.arg4.data(), "four", 4);
  board->queueRequest(board_requests::request(REQ_STATUS));
  board->queueRequest(board_requests::request(REQ_END));
  ASSERT_EQ(serveRequests(), 0);

  // The layout is spelled out by hand: flag at byte 0, program name from 1, arg1 from 13, arg4
  // from 54, and zeros elsewhere. The flag is 1 because SetUp leaves a download owed.
  Bytes expected(ARG_BLOCK_SIZE, 0);
  expected[0] = 1;
  std::memcpy(&expected[1], "blink", 5);
  std::memcpy(&expected[13], "one", 3);
  std::memcpy(&expected[54], "four", 4);
  std::vector<Bytes> replies = board->writes(Endpoint::Ep1Out);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], expected);
  auto sent = board->writeTimes(Endpoint::Ep1Out).at(0);
  // Read 0 fetched the status request and read 1 the REQ_END, so the gap from the reply to read 1
  // contains the pause.
  auto nextRead = board->readTimes().at(1);
  EXPECT_GE(nextRead - sent, std::chrono::milliseconds(STATUS_PAUSE_MS));
  // argBlock is global and SetUp does not reset it, so the texts would otherwise reach later
  // tests.
  argBlock = ArgBlock{};
}

}  // namespace

// The key poll on a real terminal: a pseudo-terminal stands in for the user's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/board_requests.h"
#include "common/shared_state.h"
#include "link/driver_table.h"
#include "link/pipes.h"
#include "platform/posix/terminal_mode.h"
#include "service/request_loop.h"
#include "tests/support/fake_board.h"
#include "tests/support/pseudo_terminal.h"

namespace {

using fake::Bytes;
using fake::Endpoint;

TEST(TerminalKeyPoll, TypedKeysReachTheBoardAsWindowsKeyEventsAndTheModeComesBack) {
  PseudoTerminal terminal;
  ASSERT_GE(terminal.slave, 0) << std::strerror(errno);
  termios before;
  ASSERT_EQ(tcgetattr(terminal.slave, &before), 0);
  int savedInput = dup(STDIN_FILENO);
  dup2(terminal.slave, STDIN_FILENO);

  fake::FakeBoard& board = fake::installFakeBoard();
  board.setDevices({{"QUAYLINK"}});
  cmdIn = usbDriver.MPUSBOpen(0, "", MPUSB_ENDPOINT1_PIPE, MP_READ, 0);
  cmdOut = usbDriver.MPUSBOpen(0, "", MPUSB_ENDPOINT1_PIPE, MP_WRITE, 0);
  std::thread loop([] { serveRequests(); });

  const std::string typed = "aB\x1b[A";
  ASSERT_EQ(write(terminal.master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  // The terminal hands the bytes on in its own time: ask until all eight events came.
  const Bytes none = {0, 0, 0, 0};
  std::vector<Bytes> events;
  size_t requests = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (events.size() < 8 && std::chrono::steady_clock::now() < deadline) {
    board.queueRequest(board_requests::request(REQ_KEY));
    ASSERT_TRUE(board.waitForWrites(Endpoint::Ep1Out, ++requests));
    Bytes reply = board.writes(Endpoint::Ep1Out).back();
    ASSERT_EQ(reply.size(), 4u);
    if (reply != none) events.push_back(reply);
  }
  board.queueRequest(board_requests::request(REQ_KEY));
  ASSERT_TRUE(board.waitForWrites(Endpoint::Ep1Out, ++requests));
  Bytes after = board.writes(Endpoint::Ep1Out).back();
  board.queueRequest(board_requests::request(REQ_END));
  loop.join();

  termios duringRun;
  ASSERT_EQ(tcgetattr(terminal.slave, &duringRun), 0);
  EXPECT_TRUE(leaveKeyMode());
  termios afterRun;
  ASSERT_EQ(tcgetattr(terminal.slave, &afterRun), 0);
  dup2(savedInput, STDIN_FILENO);
  close(savedInput);

  std::vector<Bytes> expected = {
      {0x00, 0x00, 1, 0x41}, {0x00, 0x00, 0, 0x41}, {0x10, 0x00, 1, 0x10}, {0x10, 0x00, 1, 0x42},
      {0x10, 0x00, 0, 0x42}, {0x00, 0x00, 0, 0x10}, {0x00, 0x01, 1, 0x26}, {0x00, 0x01, 0, 0x26}};
  EXPECT_EQ(events, expected);
  EXPECT_EQ(after, none) << "nothing more was typed";
  EXPECT_EQ(duringRun.c_lflag & (ICANON | ECHO), 0u) << "key mode lasts past the polls";
  EXPECT_TRUE(sameTerminalMode(before, afterRun));
}

struct Ending {
  const char* what;
  int signal;  // 0: the program ends by exit(3)
  bool ignoredAtStart;
  bool restored;
};

// The child switches the terminal as a key poll does and ends at that instant.
TEST(TerminalRestore, EveryEndingThatCanBeCaughtGivesTheModeBack) {
  const std::vector<Ending> endings = {
      {"Ctrl+C", SIGINT, false, true},
      {"SIGTERM", SIGTERM, false, true},
      {"SIGHUP", SIGHUP, false, true},
      {"SIGQUIT", SIGQUIT, false, true},
      {"exit status", 0, false, true},
      {"a signal ignored at start stays ignored", SIGHUP, true, true},
      // The one ending that no program can catch; it shows the check can fail.
      {"SIGKILL", SIGKILL, false, false},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.what);
    PseudoTerminal terminal;
    ASSERT_GE(terminal.slave, 0);
    termios before;
    ASSERT_EQ(tcgetattr(terminal.slave, &before), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(10);  // a child that goes wrong still ends
      rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(s, SIG_DFL);
      if (ending.ignoredAtStart) signal(ending.signal, SIG_IGN);
      installTerminalRestore();
      if (!enterKeyMode(terminal.slave)) _exit(90);
      if (ending.signal == 0) std::exit(3);
      raise(ending.signal);
      leaveKeyMode();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (ending.signal == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    } else if (ending.ignoredAtStart) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == ending.signal)
          << "the signal still ends the program: " << status;
    }
    termios after;
    ASSERT_EQ(tcgetattr(terminal.slave, &after), 0);
    EXPECT_EQ(sameTerminalMode(before, after), ending.restored);
  }
}

// A background job that switched its terminal would be stopped by SIGTTOU; the poll
// leaves the terminal alone instead and finds no key.
TEST(TerminalKeyPoll, ABackgroundJobIsNotStoppedByItsTerminal) {
  PseudoTerminal terminal;
  ASSERT_GE(terminal.slave, 0);
  pid_t session = fork();
  ASSERT_GE(session, 0);
  if (session == 0) {
    alarm(10);
    // A session of its own, with the pseudo-terminal as its controlling terminal.
    if (setsid() < 0) _exit(91);
    int controlling = open(ptsname(terminal.master), O_RDWR);
    if (controlling < 0 || tcgetpgrp(controlling) != getpgrp()) _exit(92);
    signal(SIGTTOU, SIG_DFL);
    pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);  // a group that is not the terminal's foreground one
      _exit(enterKeyMode(controlling) ? 1 : 0);
    }
    int status = 0;
    waitpid(job, &status, WUNTRACED);
    if (WIFSTOPPED(status)) {
      kill(job, SIGKILL);
      waitpid(job, &status, 0);
      _exit(93);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 94);
  }
  int status = 0;
  ASSERT_EQ(waitpid(session, &status, 0), session);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "93: stopped; 1: switched the terminal of another job";
}

}  // namespace

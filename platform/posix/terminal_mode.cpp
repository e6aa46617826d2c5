#include "platform/posix/terminal_mode.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {

// Written before switchedTerminal names its terminal, so a signal handler that sees the
// terminal also sees its complete saved mode.
termios savedMode;
std::atomic<int> switchedTerminal{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

constexpr int RESTORING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restoreSwitchedTerminal() {
  int fd = switchedTerminal.load();
  if (fd >= 0) tcsetattr(fd, TCSANOW, &savedMode);
}

// Gives the mode back, then lets the signal end the program as it would have.
void restoreAndResignal(int signal) {
  restoreSwitchedTerminal();
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  sigaction(signal, &byDefault, nullptr);
  raise(signal);
}

std::once_flag exitRestoreRegistered;

// Every key but Ctrl+C reaches the board: the terminal neither edits nor echoes, Ctrl+S
// and Ctrl+Q are no flow control, Ctrl+Z and Ctrl+\ neither stop nor kill the host, and
// Ctrl+V and Ctrl+O are not taken by the extended input processing.
termios keyModeOf(termios mode) {
  mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | IEXTEN));
  mode.c_iflag &= static_cast<tcflag_t>(~IXON);
  mode.c_cc[VSUSP] = _POSIX_VDISABLE;
  mode.c_cc[VQUIT] = _POSIX_VDISABLE;
#ifdef VDSUSP
  mode.c_cc[VDSUSP] = _POSIX_VDISABLE;
#endif
  mode.c_cc[VMIN] = 0;
  mode.c_cc[VTIME] = 0;
  return mode;
}

}  // namespace

void installTerminalRestore() {
  std::call_once(exitRestoreRegistered, [] { std::atexit(restoreSwitchedTerminal); });
  for (int signal : RESTORING_SIGNALS) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction restoring {};
    restoring.sa_handler = restoreAndResignal;
    sigemptyset(&restoring.sa_mask);
    for (int other : RESTORING_SIGNALS) sigaddset(&restoring.sa_mask, other);
    sigaction(signal, &restoring, nullptr);
  }
}

bool enterKeyMode(int fd) {
  if (switchedTerminal.load() == fd) return true;
  // A background job that changes its controlling terminal's mode is stopped for it.
  pid_t foreground = tcgetpgrp(fd);
  if (foreground >= 0 && foreground != getpgrp()) return false;
  termios mode;
  if (tcgetattr(fd, &mode) != 0) return false;
  savedMode = mode;
  switchedTerminal = fd;
  termios keyMode = keyModeOf(mode);
  if (tcsetattr(fd, TCSANOW, &keyMode) == 0) return true;
  leaveKeyMode();
  return false;
}

bool leaveKeyMode() {
  if (switchedTerminal.load() < 0) return false;
  restoreSwitchedTerminal();
  switchedTerminal = -1;
  return true;
}

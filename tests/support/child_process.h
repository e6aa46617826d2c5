// Runs a program as a child process with its output captured and a time-out on every
// wait, so that a test of the real executable never hangs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace child {

struct Options {
  std::vector<std::string> arguments;  // arguments[0] is the program's own name
  std::string program;                 // path to execute; arguments[0] when empty
  std::vector<std::pair<std::string, std::string>> environment;  // added or replaced
  std::vector<std::string> unsetEnvironment;
  std::string workingDirectory;
  std::optional<std::string> standardInput;  // closed after these bytes; inherited null when empty
  int inputDescriptor = -1;  // else a descriptor of the caller's as standard input (a terminal)
  // The input terminal is the child's controlling terminal, in a session of its own, so
  // that the terminal's Ctrl+C reaches it.
  bool controllingTerminal = false;
  int errorDescriptor = -1;     // standard error to this descriptor instead of the output
  bool separateErrors = false;  // standard error captured apart from the output: errors()
};

class ChildProcess {
 public:
  explicit ChildProcess(const Options& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Exit status as the shell shows it (0-255, 128 + signal), or nullopt on time-out.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  // Waits until the output holds `text`; false after the time-out.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  std::string output();
  std::string errors();
  // Waits until the separately captured standard error holds `text`.
  bool waitForErrors(const std::string& text, std::chrono::milliseconds timeout);
  void kill();
  pid_t pid() const { return pid_; }

 private:
  void collect(int fd, std::string& into, bool& closed);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread collector_;
  std::thread errorCollector_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string output_;
  bool outputClosed_ = false;
  std::string errors_;
  bool errorsClosed_ = true;
};

struct Result {
  std::optional<int> status;  // nullopt when it did not end in time
  std::string output;
};

// Runs a program to its end (killed after the time-out) and gives its status and output.
Result run(const Options& options, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace child

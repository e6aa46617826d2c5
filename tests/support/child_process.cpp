#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace child {

ChildProcess::ChildProcess(const Options& options) {
  int outputPipe[2];
  int inputPipe[2] = {-1, -1};
  if (pipe2(outputPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (options.standardInput && pipe2(inputPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int errorPipe[2] = {-1, -1};
  if (options.separateErrors && pipe2(errorPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    bool dropped = false;
    for (const auto& unset : options.unsetEnvironment) dropped |= name == unset;
    for (const auto& [key, value] : options.environment) dropped |= name == key;
    if (!dropped) environment.push_back(text);
  }
  for (const auto& [key, value] : options.environment) environment.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments = options.arguments;
  std::vector<char*> argv;
  for (auto& text : arguments) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::string program = options.program.empty() ? options.arguments.at(0) : options.program;

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    if (options.controllingTerminal) {
      setsid();
    } else {
      setpgid(0, 0);
    }
    if (options.standardInput) {
      dup2(inputPipe[0], STDIN_FILENO);
    } else if (options.inputDescriptor >= 0) {
      dup2(options.inputDescriptor, STDIN_FILENO);
    } else {
      int devNull = open("/dev/null", O_RDONLY);
      dup2(devNull, STDIN_FILENO);
    }
    if (options.controllingTerminal && ioctl(STDIN_FILENO, TIOCSCTTY, 0) != 0) _exit(125);
    dup2(outputPipe[1], STDOUT_FILENO);
    if (options.errorDescriptor >= 0) {
      dup2(options.errorDescriptor, STDERR_FILENO);
    } else {
      dup2(options.separateErrors ? errorPipe[1] : outputPipe[1], STDERR_FILENO);
    }
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) {
      _exit(126);
    }
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(outputPipe[1]);
  if (options.separateErrors) {
    close(errorPipe[1]);
    errorsClosed_ = false;
    errorCollector_ =
        std::thread([this, fd = errorPipe[0]] { collect(fd, errors_, errorsClosed_); });
  }
  if (options.standardInput) {
    close(inputPipe[0]);
    const std::string& text = *options.standardInput;
    size_t written = 0;
    // Small inputs fit the pipe; a child that does not read them still gets them all.
    while (written < text.size()) {
      ssize_t n = ::write(inputPipe[1], text.data() + written, text.size() - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    close(inputPipe[1]);
  }
  collector_ = std::thread([this, fd = outputPipe[0]] { collect(fd, output_, outputClosed_); });
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    kill();
    waitForExit(std::chrono::seconds(5));
  }
  if (collector_.joinable()) collector_.join();
  if (errorCollector_.joinable()) errorCollector_.join();
}

void ChildProcess::collect(int fd, std::string& into, bool& closed) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    std::lock_guard hold(lock_);
    into.append(buffer, static_cast<size_t>(n));
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard hold(lock_);
  closed = true;
  changed_.notify_all();
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      // Output already written is collected before the status is given.
      std::unique_lock hold(lock_);
      changed_.wait_for(hold, std::chrono::seconds(5),
                        [this] { return outputClosed_ && errorsClosed_; });
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock hold(lock_);
  return changed_.wait_for(hold, timeout, [&] {
    return output_.find(text) != std::string::npos || outputClosed_;
  }) && output_.find(text) != std::string::npos;
}

std::string ChildProcess::output() {
  std::lock_guard hold(lock_);
  return output_;
}

bool ChildProcess::waitForErrors(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock hold(lock_);
  return changed_.wait_for(hold, timeout, [&] {
    return errors_.find(text) != std::string::npos || errorsClosed_;
  }) && errors_.find(text) != std::string::npos;
}

std::string ChildProcess::errors() {
  std::lock_guard hold(lock_);
  return errors_;
}

void ChildProcess::kill() {
  if (pid_ > 0 && !status_) ::kill(-pid_, SIGKILL);
}

Result run(const Options& options, std::chrono::milliseconds timeout) {
  ChildProcess process(options);
  std::optional<int> status = process.waitForExit(timeout);
  if (!status) {
    process.kill();
    process.waitForExit(std::chrono::seconds(5));
  }
  return {status, process.output()};
}

}  // namespace child

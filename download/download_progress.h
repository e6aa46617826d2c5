// The progress line of a download that lasts: on a terminal, once the download has gone
// on for half a second, the bytes of the file read, the KiB sent and the rate, updated in
// place and erased at its end. Nothing where standard error is no terminal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class DownloadProgress {
 public:
  // Starts watching the download of `name`, whose file holds `fileBytes` (-1: unknown).
  // The line is kept by a thread of its own, so that it shows also while a board that
  // takes no data holds the job inside a write.
  DownloadProgress(const char* name, int64_t fileBytes);
  // Stops the line and erases it.
  ~DownloadProgress();
  DownloadProgress(const DownloadProgress&) = delete;
  DownloadProgress& operator=(const DownloadProgress&) = delete;

 private:
  void showUntilEnded();
  void show(std::chrono::steady_clock::duration lasted);

  const char* name_;
  int64_t fileBytes_;
  uint64_t sentBefore_;
  std::chrono::steady_clock::time_point start_;
  // ended_ is written under lock_ by the job's thread and read under it by the line's.
  std::mutex lock_;
  std::condition_variable endedChanged_;
  bool ended_ = false;
  std::thread thread_;
};

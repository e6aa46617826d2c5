/*
 * Draws a download's status line from a second thread, so the job reports nothing itself. The
 * constructor starts the thread only where a status line is shown; between drawings it sleeps,
 * then reads atomic counters that the reader and the block sender advance. The destructor wakes
 * it, joins it and erases the line.
 */
#include "download/download_progress.h"

#include <system_error>

#include "common/narration.h"
#include "download/block_transfer.h"
#include "download/hex_reader.h"

namespace {

// A download that ends sooner leaves no trace on the terminal.
constexpr auto FIRST_SHOWING = std::chrono::milliseconds(500);
constexpr auto UPDATE_PERIOD = std::chrono::milliseconds(200);

constexpr uint64_t KIB = 1024;

}  // namespace

DownloadProgress::DownloadProgress(const char* name, int64_t fileBytes)
    : name_(name),
      fileBytes_(fileBytes),
      sentBefore_(blockBytesSent.load()),
      start_(std::chrono::steady_clock::now()) {
  if (!statusLineShown()) return;
  try {
    thread_ = std::thread([this] { showUntilEnded(); });
  } catch (const std::system_error&) {
    // No thread, no progress line: the download itself does not need one.
  }
}

DownloadProgress::~DownloadProgress() {
  if (!thread_.joinable()) return;
  {
    // Set under the lock, so the change cannot fall between the thread's test of ended_ and its
    // sleep and go unnoticed.
    std::lock_guard<std::mutex> hold(lock_);
    ended_ = true;
  }
  endedChanged_.notify_all();
  thread_.join();
  // Only after the join, or a last drawing could bring the line back.
  clearStatusLine();
}

void DownloadProgress::showUntilEnded() {
  std::unique_lock<std::mutex> hold(lock_);
  auto due = start_ + FIRST_SHOWING;
  while (!endedChanged_.wait_until(hold, due, [this] { return ended_; })) {
    auto now = std::chrono::steady_clock::now();
    show(now - start_);
    due = now + UPDATE_PERIOD;
  }
}

void DownloadProgress::show(std::chrono::steady_clock::duration lasted) {
  uint64_t read = hexBytesRead.load(std::memory_order_relaxed);
  // The counter runs on from job to job, so its value at the start is taken off.
  uint64_t sent = blockBytesSent.load(std::memory_order_relaxed) - sentBefore_;
  double seconds = std::chrono::duration<double>(lasted).count();
  // The first drawing comes at least 500 ms after start_, so the divisor is not zero; 1,048,576
  // bytes in 2 s give 512.
  auto rate = static_cast<unsigned long long>(static_cast<double>(sent) / KIB / seconds);
  if (fileBytes_ >= 0) {
    showStatusLine("downloading %s: %llu of %llu KiB read, %llu KiB sent, %llu KiB/s", name_,
                   static_cast<unsigned long long>(read / KIB),
                   static_cast<unsigned long long>(static_cast<uint64_t>(fileBytes_) / KIB),
                   static_cast<unsigned long long>(sent / KIB), rate);
  } else {
    showStatusLine("downloading %s: %llu KiB read, %llu KiB sent, %llu KiB/s", name_,
                   static_cast<unsigned long long>(read / KIB),
                   static_cast<unsigned long long>(sent / KIB), rate);
  }
}

#include "download/download_job.h"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "common/messages.h"
#include "common/narration.h"
#include "common/shared_state.h"
#include "common/wire.h"
#include "download/block_transfer.h"
#include "download/download_progress.h"
#include "download/hex_diagnosis.h"
#include "download/hex_reader.h"
#include "download/hex_watch.h"
#include "download/image_staging.h"
#include "platform/files.h"
#include "platform/thread.h"

namespace {

// Storage whose object is never destroyed: a job that is just ending may still notify
// while the process exits and runs the destructors of its statics.
template <typename T>
union NeverDestroyed {
  NeverDestroyed() : value() {}
  ~NeverDestroyed() {}
  T value;
};

// Only one job works on the one image at a time: a single worker thread runs them one
// after the other and ends when no request waits.
NeverDestroyed<std::mutex> jobStateLockStorage;
NeverDestroyed<std::condition_variable> jobStateChangedStorage;
std::mutex& jobStateLock = jobStateLockStorage.value;
std::condition_variable& jobStateChanged = jobStateChangedStorage.value;
bool workerRunning = false;

// How long a request waits for a new worker to take it, so that each request's job starts
// in the order of the requests; the thread's start is all that it waits for.
constexpr auto ORDER_TAKE_WAIT = std::chrono::seconds(1);

// The request that the worker takes next; a later one that comes while the worker is
// busy replaces it.
struct DownloadOrder {
  std::array<char, DOWNLOAD_NAME_LIMIT + 1> name;
  uint32_t base;
  uint32_t pass;
};
DownloadOrder waitingOrder{};
bool orderWaiting = false;

// The running job's own copy of the file name, which no later request changes.
std::array<char, DOWNLOAD_NAME_LIMIT + 1> jobFileName;

void runDownloadJobs(void*) {
  std::unique_lock<std::mutex> hold(jobStateLock);
  while (orderWaiting) {
    orderWaiting = false;
    // Set only here, while no job runs: flushRun and sendImagePages read them afresh.
    imageBase = waitingOrder.base;
    transferPass = waitingOrder.pass;
    jobFileName = waitingOrder.name;
    transferStopRequested.store(false);
    jobStateChanged.notify_all();
    hold.unlock();
    downloadJob(jobFileName.data());
    hold.lock();
  }
  workerRunning = false;
  jobStateChanged.notify_all();
}

// What the board got of this job.
struct Delivered {
  uint32_t blocks;
  uint64_t bytes;
};

// The download's figures in the narrative; a bad line in the compiler's form, with what
// the board got, whatever standard error is.
void tellDownload(const char* name, const HexStop& stop, Delivered got,
                  std::chrono::steady_clock::duration took) {
  narrate(Verbosity::Events,
          "download of %s: image base 0x%08X, %llu data bytes, %u blocks sent, %.3f s", name,
          imageBase, static_cast<unsigned long long>(stagedBytes), got.blocks,
          std::chrono::duration<double>(took).count());
  if (stop.reason == HexStopReason::PassEnded && transferStopRequested.load()) {
    narrate(Verbosity::Events, "download of %s: the board asked for another download first", name);
  } else if (stop.reason == HexStopReason::PassEnded) {
    narrate(Verbosity::Events, "download of %s: the link to the board ended first", name);
  } else if (stop.reason != HexStopReason::EndOfFile) {
    std::array<char, HEX_DIAGNOSTIC_SIZE> line;
    tellProblem("%s; download stopped: the board got %u block%s (%llu bytes) and no end block",
                formatHexDiagnostic(name, stop, line), got.blocks, got.blocks == 1 ? "" : "s",
                static_cast<unsigned long long>(got.bytes));
  }
}

// The file's length for the progress line, -1 where it cannot tell or no line is shown;
// the stream is left at its start.
int64_t lengthForProgress(std::FILE* file) {
  if (!statusLineShown() || std::fseek(file, 0, SEEK_END) != 0) return -1;
  long length = std::ftell(file);
  std::rewind(file);
  return length;
}

}  // namespace

int32_t downloadFile(std::FILE* file, HexStop& stop) {
  HexReading reading;
  return downloadFile(file, reading, stop);
}

int32_t downloadFile(std::FILE* file, HexReading& reading, HexStop& stop) {
  resetImage();
  if (!readHexRecords(file, reading, stop)) return stop.lineNumber;
  if (!finishImage()) {
    stop.reason = HexStopReason::PassEnded;
    return stop.lineNumber;
  }
  return 0;
}

int32_t downloadJob(const char* name) {
  // The watched build's time as the job opens its file, taken first: a build that ends
  // while the job runs has another time and stays owed, and a change between the two
  // looks is only offered once more.
  FileTime sending{};
  if (devMode != 0) {
    std::lock_guard<std::mutex> hold(watchLock);
    sending = watchedFileTime();
  }
  // Anything but a regular file (a FIFO, /dev/zero) could keep the job reading for good.
  errno = 0;
  std::FILE* file = platformOpenRegularFile(name);
  if (file == nullptr) {
    int openError = errno;
    printMessage(Message::HexFileOpenFailed, name);
    std::fflush(stdout);
    tellProblem("%s: error: cannot be opened: %s; download not started: the board got nothing",
                name, hexOpenFailure(openError));
    return 0;
  }
  auto start = std::chrono::steady_clock::now();
  Delivered before{blocksSent.load(), blockBytesSent.load()};
  HexStop stop;
  int32_t result = 0;
  {
    DownloadProgress progress(name, lengthForProgress(file));
    result = downloadFile(file, stop);
  }
  std::fclose(file);
  tellDownload(name, stop,
               {blocksSent.load() - before.blocks, blockBytesSent.load() - before.bytes},
               std::chrono::steady_clock::now() - start);
  if (result != 0) return result;
  if (devMode != 0) {
    std::lock_guard<std::mutex> hold(watchLock);
    hexFileTime = sending;
    downloadPending = 0;
  }
  return 0;
}

void handleDownloadRequest(const RequestPacket& packet) {
  copyRequestText(packet, DOWNLOAD_NAME_OFFSET, DOWNLOAD_NAME_LIMIT, transferName);
  std::unique_lock<std::mutex> hold(jobStateLock);
  std::memcpy(waitingOrder.name.data(), transferName.data(), waitingOrder.name.size());
  waitingOrder.base = getLe32(packet.bytes.data() + DOWNLOAD_BASE_OFFSET);
  waitingOrder.pass = passGeneration.load();
  orderWaiting = true;
  // The board has asked for a new image: a job still at the old one stops at its next
  // check instead of being waited for, which could be for ever.
  if (workerRunning) {
    transferStopRequested.store(true);
  } else {
    workerRunning = platformStartRaisedThread(runDownloadJobs, nullptr);
    orderWaiting = workerRunning;
    jobStateChanged.wait_for(hold, ORDER_TAKE_WAIT, [] { return !orderWaiting; });
  }
  hold.unlock();
  downloadPending = 0;
}

bool waitForDownloadJobEnd(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(jobStateLock);
  return jobStateChanged.wait_for(hold, timeout, [] { return !workerRunning; });
}

// The device's paced bus: transfers complete at the end of the frame that carries their
// last packet, on a thread of their own.
#include "vboard/device.h"

namespace vboard {

// On the paced bus the board sees neither the data nor a reply goes out until the transfer is due.
// The command is copied into the transfer, since the caller's own may be gone by then.
void Device::acceptWrite(uint8_t endpoint, const SubmitCommand& command, Replies replies) {
  if (!paced_) {
    deliverWrite(endpoints_[endpoint], command, replies);
    return;
  }
  int64_t due = schedule_.place(busTime(), bulkPackets(command.data.size()));
  onTheBus_.push_back({due, endpoint, command.seqnum, 0, command});
}

// Microseconds since busStart_, the unit of each transfer's due time.
int64_t Device::busTime() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               busStart_)
      .count();
}

void Device::completeBusTransfer(const BusTransfer& transfer) {
  Endpoint& e = endpoints_[transfer.endpoint];
  if (transfer.write) {
    deliverWrite(e, *transfer.write, Replies::Hold);
    return;
  }
  // Limits the read to the bytes still queued; if none are left, it completes with no data.
  size_t n = std::min<size_t>(transfer.inBytes, e.inBytes.size());
  Bytes data(e.inBytes.begin(), e.inBytes.begin() + static_cast<std::ptrdiff_t>(n));
  e.inBytes.erase(e.inBytes.begin(), e.inBytes.begin() + static_cast<std::ptrdiff_t>(n));
  // Gives back this read's claim; the inner minimum keeps the unsigned count from wrapping below
  // zero.
  e.inClaimed -= std::min(e.inClaimed, n);
  e.inTaken += n;
  sendReturn(transfer.seqnum, 0, data, Replies::Hold);
}

// Does one wait or one batch of completions. After a wait it returns to be called again, so that
// stopping_ and the front of the queue are looked at afresh.
bool Device::pacerRound() {
  {
    MutexLock hold(lock_);
    if (stopping_) return false;
    if (onTheBus_.empty()) {
      changed_.wait(lock_);
      return true;
    }
    auto due = busStart_ + std::chrono::microseconds(onTheBus_.front().due);
    if (std::chrono::steady_clock::now() < due) {
      // A notification can end this early, for instance when the front transfer has changed.
      changed_.waitUntil(lock_, due);
      return true;
    }
    // Everything of the frames that have ended, answered together.
    while (!onTheBus_.empty() && onTheBus_.front().due <= busTime()) {
      // Moved out first, because pop_front destroys the element.
      BusTransfer transfer = std::move(onTheBus_.front());
      onTheBus_.pop_front();
      completeBusTransfer(transfer);
    }
    releaseReplies();
    changed_.notifyAll();
  }
  MutexLock sending(sendLock_);
  sendReady();
  return true;
}

void Device::runPacer() {
  while (pacerRound()) {
  }
}

void Device::setPace(Pace pace) {
  MutexLock hold(lock_);
  bool paced = pace == Pace::FullSpeed;
  if (paced == paced_) return;
  paced_ = paced;
  // The pacer keeps running, so what is already on the bus still gets completed.
  if (!paced_) return;
  busStart_ = std::chrono::steady_clock::now();
  // A fresh schedule also starts the counts of paceCounts() again; asking for the pace already set
  // returns earlier and keeps them.
  schedule_ = FrameSchedule{};
  if (!pacer_.joinable()) pacer_ = std::thread([this] { runPacer(); });
}

PaceCounts Device::paceCounts() {
  MutexLock hold(lock_);
  return schedule_.counts();
}

}  // namespace vboard

// An in-process board behind the driver table: scripted devices, requests and reads,
// with every write recorded. Reads that find nothing queued fail after a time-out, so
// a test that goes wrong ends instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/protocol.h"
#include "contracts/mpusbapi.h"

namespace fake {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

struct Device {
  std::string product;                       // string descriptor 2, as UTF-16LE units
  std::optional<uint32_t> reportedLength{};  // length the library reports, if not the true one
  bool openable = true;                      // a probe open of this instance fails when false
  std::optional<Bytes> descriptor{};         // the bytes given as they stand, if not built
};

enum class Endpoint { Ep1In, Ep1Out, Ep2In, Ep2Out, Device };

struct OpenCall {
  uint32_t instance;
  std::string pipe;  // empty for the device itself
  uint32_t direction;
};

class FakeBoard {
 public:
  // Devices at instances 0, 1, ...; the count reported is their number unless set.
  void setDevices(std::vector<Device> devices, std::optional<uint32_t> reportedCount = {});
  // The nth pipe open (counted from 0 over the whole test) fails.
  void failPipeOpen(int nth);

  // What endpoint 1 delivers to reads, in order: a request, raw bytes or a failure.
  void queueRequest(const RequestPacket& packet, uint32_t transferLength = PACKET_SIZE);
  // Data is a stream, as on a bulk pipe: a read takes up to its length and leaves the
  // rest for the reads after it.
  void queueData(const Bytes& data);
  void queueFailedRead();
  // Makes the next reads fail at once rather than after the time-out once the queue is empty.
  void failWhenIdle(bool fail);

  // Waits until at least n writes reached the endpoint; false after the time-out.
  bool waitForWrites(Endpoint endpoint, size_t n,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until all queued reads were taken; false after the time-out.
  bool waitUntilDrained(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until at least n reads were attempted, so the request before the nth has been
  // served; false after the time-out.
  bool waitForReadAttempts(unsigned n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::vector<Bytes> writes(Endpoint endpoint);
  // When each write reached the endpoint, and when each read attempt began.
  std::vector<std::chrono::steady_clock::time_point> writeTimes(Endpoint endpoint);
  std::vector<std::chrono::steady_clock::time_point> readTimes();
  // All bytes written to an endpoint, joined.
  Bytes writtenBytes(Endpoint endpoint);

  std::vector<OpenCall> opens();
  unsigned probeOpenAttempts();
  unsigned readAttempts();
  unsigned closes();
  unsigned openHandles();
  // Writes attempted on a handle that was closed or never opened.
  unsigned staleWrites();

  // The eleven entry points' bodies.
  uint32_t deviceCount();
  MPUSB_HANDLE open(uint32_t instance, const char* pipe, uint32_t direction);
  uint32_t read(MPUSB_HANDLE handle, void* buffer, uint32_t length, uint32_t* transferred);
  uint32_t write(MPUSB_HANDLE handle, const void* buffer, uint32_t length);
  uint32_t stringDescriptor(MPUSB_HANDLE handle, uint8_t index, void* buffer, uint32_t size,
                            uint32_t* length);
  uint32_t close(MPUSB_HANDLE handle);

  std::chrono::milliseconds idleReadTimeout{2000};
  // Called after each write was recorded, on the writer's thread, with the board unlocked;
  // set before the host runs.
  std::function<void(Endpoint endpoint)> afterWrite;

 private:
  struct QueuedRead {
    Bytes bytes;
    uint32_t transferLength;
    bool fail;
    bool stream;
  };
  struct Handle {
    uint32_t instance;
    Endpoint endpoint;
    bool open;
  };

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Device> devices_;
  std::optional<uint32_t> reportedCount_;
  std::optional<int> failingPipeOpen_;
  int pipeOpens_ = 0;
  std::deque<QueuedRead> reads_;
  bool failWhenIdle_ = false;
  std::map<Endpoint, std::vector<Bytes>> writes_;
  std::map<Endpoint, std::vector<std::chrono::steady_clock::time_point>> writeTimes_;
  std::vector<std::chrono::steady_clock::time_point> readTimes_;
  std::map<uintptr_t, Handle> handles_;
  uintptr_t nextHandle_ = 0x1000;
  std::vector<OpenCall> opens_;
  unsigned probeOpenAttempts_ = 0;
  unsigned readAttempts_ = 0;
  unsigned closes_ = 0;
  unsigned staleWrites_ = 0;
};

// A fresh board, installed into the host's driver table.
FakeBoard& installFakeBoard();

// A fresh board with one device whose four pipes are open in the host's pipe handles, as
// the connection cycle leaves them for the request loop; reads fail at once when idle.
FakeBoard& installBoardWithOpenPipes();

}  // namespace fake

// A USB device of the virtual board: its endpoints as the host's transfers and the board
// side's calls see them, served to one imported connection at a time. Every wait of the
// board side has a time-out, so that a test that goes wrong fails instead of hanging.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_safety.h"
#include "common/protocol.h"
#include "vboard/bus_pacing.h"

namespace vboard {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

constexpr milliseconds DEFAULT_WAIT{5000};
constexpr uint8_t ENDPOINT_COUNT = 3;  // 0 (control), 1 and 2
constexpr uint16_t BULK_PACKET_SIZE = 64;

struct DeviceIdentity {
  uint16_t vendorId = 0xffe0;
  uint16_t productId = 0x3b5c;
  std::string manufacturer = "brinehost";
  std::string product = "QUAYLINK virtual board";
  std::string serialNumber = "VB0001";
  // False: the device comes unconfigured with each import, as the kernel's usbip-host
  // gives a device, and its bulk endpoints stall until the host selects the
  // configuration.
  bool configuredOnImport = true;
};

// How fast the device's bulk transfers complete: as fast as the host sends and takes
// them, or no faster than a full-speed bus.
enum class Pace { Unlimited, FullSpeed };

// One decoded CMD_SUBMIT with its OUT data.
struct SubmitCommand {
  uint32_t seqnum = 0;
  uint32_t direction = 0;
  uint32_t ep = 0;
  uint32_t length = 0;
  std::array<uint8_t, 8> setup{};
  Bytes data;
};

// A TCP connection that imported a device; only the device sends on it once bound.
struct Connection {
  int fd = -1;
};

// Four kinds of thread reach a device: the board side (tests, the firmware), the bound
// connection's reader, the pacer and the replug timer. A thread that sends holds
// sendLock_ alone while the socket call runs, so that the board side never waits on the
// host's socket with the device locked.
class Device {
 public:
  Device(DeviceIdentity identity, uint32_t busnum, uint32_t devnum);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const DeviceIdentity& identity() const { return identity_; }
  const std::string& busid() const { return busid_; }
  uint32_t busnum() const { return busnum_; }
  uint32_t devnum() const { return devnum_; }
  // The configuration the host has selected; 0 while none is.
  uint8_t configuration() const { return configuration_; }

  // Board side. The endpoint is 1 or 2, as the board numbers it.
  // Puts bytes on the endpoint's IN side; true once the host has taken all of them.
  bool send(uint8_t endpoint, std::span<const uint8_t> bytes, milliseconds timeout = DEFAULT_WAIT)
      EXCLUDES(sendLock_, lock_);
  // A request on endpoint 1; true once the host has read it.
  bool sendRequest(const RequestPacket& packet, milliseconds timeout = DEFAULT_WAIT)
      EXCLUDES(sendLock_, lock_);
  // The next n bytes the host wrote on endpoint 1; nothing after the time-out.
  std::optional<Bytes> readReply(size_t n, milliseconds timeout = DEFAULT_WAIT) EXCLUDES(lock_);
  // The next n bytes the host wrote on endpoint 2, as they came.
  std::optional<Bytes> takeBulk(size_t n, milliseconds timeout = DEFAULT_WAIT) EXCLUDES(lock_);
  // The next packet the host wrote on the endpoint, or what is left of it after byte
  // reads: a write longer than 64 bytes arrives as 64-byte packets and a short last one.
  std::optional<Bytes> takePacket(uint8_t endpoint, milliseconds timeout = DEFAULT_WAIT)
      EXCLUDES(lock_);
  // Appends up to `most` whole packets of BULK_PACKET_SIZE bytes that are waiting, in one
  // go; stops before a packet of another size. Their count (0 when the next packet is not
  // whole), or nothing when none came within the time-out.
  std::optional<size_t> takeWholePackets(uint8_t endpoint, size_t most, Bytes& out,
                                         milliseconds timeout) EXCLUDES(lock_);
  // Bytes the host wrote on an endpoint that the board has not taken yet.
  size_t unreadBytes(uint8_t endpoint) EXCLUDES(lock_);

  // While held, the host's writes on the endpoint stay unanswered and undelivered, as on
  // a board that takes no data; releasing delivers and answers them in order.
  void holdWrites(uint8_t endpoint, bool hold) EXCLUDES(sendLock_, lock_);
  // Waits until at least n writes are held on the endpoint.
  bool waitForHeldWrites(uint8_t endpoint, size_t n, milliseconds timeout = DEFAULT_WAIT)
      EXCLUDES(lock_);
  size_t heldWrites(uint8_t endpoint) EXCLUDES(lock_);

  // Waits until the host has a read pending on the endpoint.
  bool waitForPendingRead(uint8_t endpoint, milliseconds timeout = DEFAULT_WAIT) EXCLUDES(lock_);
  // Fails the oldest pending read of the endpoint, as a stalled or reset endpoint does.
  bool failPendingRead(uint8_t endpoint, milliseconds timeout = DEFAULT_WAIT)
      EXCLUDES(sendLock_, lock_);

  // Imports since the device was made; waits until they reach `count`.
  bool waitForImports(unsigned count, milliseconds timeout = DEFAULT_WAIT) EXCLUDES(lock_);
  unsigned importCount() EXCLUDES(lock_);
  // Waits until no host holds the device imported.
  bool waitForRelease(milliseconds timeout = DEFAULT_WAIT) EXCLUDES(lock_);

  // The board resets: pending transfers fail, the connection drops, the device leaves
  // the list and nothing queued survives; nothing that the dropped connection still
  // carries reaches the board.
  void unplug() EXCLUDES(sendLock_, lock_);
  void plugIn() EXCLUDES(lock_);
  // Unplugs now and plugs in again after the delay; returns at once.
  void reset(milliseconds downTime) EXCLUDES(sendLock_, lock_);
  bool plugged() EXCLUDES(lock_);
  // Whether a host holds the device imported now.
  bool imported() EXCLUDES(lock_);
  // The device leaves the list once `count` imports have ended, as a board that resets
  // right after the host probed it.
  void unplugAfterImports(unsigned count) EXCLUDES(lock_);

  // From now on bulk transfers complete no faster than the pace allows: at FullSpeed on
  // a steady 1 ms frame clock shared by the device's endpoints, at most FRAME_PACKETS
  // packets a frame, each transfer at the end of the frame that carries its last packet.
  void setPace(Pace pace) EXCLUDES(lock_);
  // What the paced bus has carried so far.
  PaceCounts paceCounts() EXCLUDES(lock_);

  // Server side, called by the connection that holds the device.
  bool bind(Connection* connection, milliseconds wait) EXCLUDES(lock_);
  void unbind(Connection* connection) EXCLUDES(sendLock_, lock_);
  // Whether more commands of the bound connection are already taken in: while they are,
  // the replies to its commands wait and then go out together; false sends them now.
  void batchReplies(Connection* connection, bool more) EXCLUDES(sendLock_, lock_);
  // Handles one command from the bound connection; false when the connection must drop.
  bool handleSubmit(Connection* connection, const SubmitCommand& command)
      EXCLUDES(sendLock_, lock_);
  void handleUnlink(Connection* connection, uint32_t seqnum, uint32_t unlinkSeqnum)
      EXCLUDES(sendLock_, lock_);

 private:
  struct PendingRead {
    uint32_t seqnum;
    uint32_t length;
  };
  struct Endpoint {
    std::deque<PendingRead> pendingReads;
    std::deque<uint8_t> inBytes;   // board to host, not yet taken
    uint64_t inQueued = 0;         // bytes ever queued on the IN side
    uint64_t inTaken = 0;          // bytes the host has taken
    std::deque<uint8_t> outBytes;  // host to board, not yet read by the board
    // What is left of each packet in outBytes, in order; 0 for a zero-length packet.
    std::deque<uint32_t> outPackets;
    bool holdingWrites = false;
    std::deque<SubmitCommand> held;  // writes not yet answered, in order
    size_t inClaimed = 0;            // bytes of inBytes that reads on the bus will take
  };
  // A transfer that the paced bus carries, complete at `due` on the bus clock: a write
  // with its data, or a read of `inBytes` bytes.
  struct BusTransfer {
    int64_t due;
    uint8_t endpoint;
    uint32_t seqnum;
    uint32_t inBytes;
    std::optional<SubmitCommand> write;
  };
  // Whether a reply made now may wait in heldReplies_ for more of its kind: the replies
  // to commands the connection has already taken in more of, and those of one round of
  // the pacer. Everything else goes out at once, behind whatever is held.
  enum class Replies { Send, Hold };

  static bool validEndpoint(uint8_t endpoint) { return endpoint >= 1 && endpoint < ENDPOINT_COUNT; }
  static std::chrono::steady_clock::time_point after(milliseconds timeout) {
    return std::chrono::steady_clock::now() + timeout;
  }
  // Endpoint side (device_endpoints.cpp).
  void completeReads(uint8_t endpoint, Replies replies) REQUIRES(lock_);
  void deliverWrite(Endpoint& e, const SubmitCommand& command, Replies replies) REQUIRES(lock_);
  std::optional<Bytes> takeOut(uint8_t endpoint, size_t n, milliseconds timeout) EXCLUDES(lock_);
  // Waits until the host has written a packet that the board has not taken.
  bool waitForOutPacket(Endpoint& e, milliseconds timeout) REQUIRES(lock_);
  // Takes n bytes that the board has, with the packets they belong to.
  static Bytes removeOut(Endpoint& e, size_t n);
  // The pacer (device_pacer.cpp). A write that the board takes: on the paced bus, or
  // delivered and answered now.
  void acceptWrite(uint8_t endpoint, const SubmitCommand& command, Replies replies) REQUIRES(lock_);
  int64_t busTime() const REQUIRES(lock_);
  void completeBusTransfer(const BusTransfer& transfer) REQUIRES(lock_);
  // Completes what is due; false once the device ends.
  bool pacerRound() EXCLUDES(sendLock_, lock_);
  void runPacer() EXCLUDES(sendLock_, lock_);
  // Replies (device.cpp). RET_SUBMIT on the bound connection: IN data, or the length an
  // OUT transfer took.
  void sendReturn(uint32_t seqnum, int32_t status, std::span<const uint8_t> data, Replies replies,
                  std::optional<uint32_t> outLength = std::nullopt) REQUIRES(lock_);
  // Moves the held replies behind those ready to go.
  void releaseReplies() REQUIRES(lock_);
  // Sends what is ready, in the order it was made; a failed send drops the connection.
  void sendReady() REQUIRES(sendLock_) EXCLUDES(lock_);
  void forgetReplies() REQUIRES(lock_);
  // Commands of the bound connection (device.cpp).
  void submitBulk(const SubmitCommand& command, Replies replies) REQUIRES(lock_);
  // Takes the transfer off the bus or the endpoint's queues: the unlink's status.
  int32_t unlinkTransfer(uint32_t unlinkSeqnum, Replies replies) REQUIRES(lock_);

  const DeviceIdentity identity_;
  const uint32_t busnum_;
  const uint32_t devnum_;
  const std::string busid_;

  // Held by whoever sends on the bound connection, and by unbind, so that the connection
  // is not closed under a send. Lock order: sendLock_, then lock_.
  Mutex sendLock_ ACQUIRED_BEFORE(lock_);
  // Guards everything below but configuration_, replug_ and pacer_; no lock is taken after
  // it.
  Mutex lock_;
  CondVar changed_;  // over lock_: any field below changed
  bool plugged_ GUARDED_BY(lock_) = true;
  bool stopping_ GUARDED_BY(lock_) = false;
  // Written under lock_; read without by the server's list and import too.
  std::atomic<uint8_t> configuration_{0};
  Connection* bound_ GUARDED_BY(lock_) = nullptr;
  unsigned imports_ GUARDED_BY(lock_) = 0;
  unsigned unplugAfter_ GUARDED_BY(lock_) = 0;  // 0: stays
  std::array<Endpoint, ENDPOINT_COUNT> endpoints_ GUARDED_BY(lock_){};
  bool batchingReplies_ GUARDED_BY(lock_) = false;
  Bytes heldReplies_ GUARDED_BY(lock_);   // made, waiting for more of their batch
  Bytes readyReplies_ GUARDED_BY(lock_);  // to go out on bound_ by the next sender
  bool paced_ GUARDED_BY(lock_) = false;
  FrameSchedule schedule_ GUARDED_BY(lock_);
  std::chrono::steady_clock::time_point busStart_ GUARDED_BY(lock_);
  std::deque<BusTransfer> onTheBus_ GUARDED_BY(lock_);  // in the order they complete
  // Owned by the board side, which starts it in reset; joined by the destructor.
  std::thread replug_;
  // Started once under lock_ by setPace; joined by the destructor.
  std::thread pacer_;
};

}  // namespace vboard

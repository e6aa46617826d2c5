// A virtual board: USB devices served over USB/IP on a loopback TCP port, with a board
// side that tests and the demonstration firmware drive. Every wait of the board side has
// a time-out, so that a test that goes wrong fails instead of hanging.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol.h"
#include "vboard/bus_pacing.h"
#include "vboard/memory_map.h"

namespace vboard {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

constexpr milliseconds DEFAULT_WAIT{5000};
constexpr uint16_t DEFAULT_PORT = 3240;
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
  bool send(uint8_t endpoint, std::span<const uint8_t> bytes, milliseconds timeout = DEFAULT_WAIT);
  // A request on endpoint 1; true once the host has read it.
  bool sendRequest(const RequestPacket& packet, milliseconds timeout = DEFAULT_WAIT);
  // The next n bytes the host wrote on endpoint 1; nothing after the time-out.
  std::optional<Bytes> readReply(size_t n, milliseconds timeout = DEFAULT_WAIT);
  // The next n bytes the host wrote on endpoint 2, as they came.
  std::optional<Bytes> takeBulk(size_t n, milliseconds timeout = DEFAULT_WAIT);
  // The next packet the host wrote on the endpoint, or what is left of it after byte
  // reads: a write longer than 64 bytes arrives as 64-byte packets and a short last one.
  std::optional<Bytes> takePacket(uint8_t endpoint, milliseconds timeout = DEFAULT_WAIT);
  // One block of the host's download on endpoint 2: header packet and continuations, each
  // a whole 64-byte packet.
  std::optional<Block> receiveBlock(milliseconds timeout = DEFAULT_WAIT);
  // Blocks up to and including the empty block, stored into a memory map.
  std::optional<MemoryMap> receiveDownload(milliseconds timeout = DEFAULT_WAIT);
  // Bytes the host wrote on an endpoint that the board has not taken yet.
  size_t unreadBytes(uint8_t endpoint);

  // While held, the host's writes on the endpoint stay unanswered and undelivered, as on
  // a board that takes no data; releasing delivers and answers them in order.
  void holdWrites(uint8_t endpoint, bool hold);
  // Waits until at least n writes are held on the endpoint.
  bool waitForHeldWrites(uint8_t endpoint, size_t n, milliseconds timeout = DEFAULT_WAIT);
  size_t heldWrites(uint8_t endpoint);

  // Waits until the host has a read pending on the endpoint.
  bool waitForPendingRead(uint8_t endpoint, milliseconds timeout = DEFAULT_WAIT);
  // Fails the oldest pending read of the endpoint, as a stalled or reset endpoint does.
  bool failPendingRead(uint8_t endpoint, milliseconds timeout = DEFAULT_WAIT);

  // Imports since the device was made; waits until they reach `count`.
  bool waitForImports(unsigned count, milliseconds timeout = DEFAULT_WAIT);
  unsigned importCount();
  // Waits until no host holds the device imported.
  bool waitForRelease(milliseconds timeout = DEFAULT_WAIT);

  // The board resets: pending transfers fail, the connection drops, the device leaves
  // the list and nothing queued survives; nothing that the dropped connection still
  // carries reaches the board.
  void unplug();
  void plugIn();
  // Unplugs now and plugs in again after the delay; returns at once.
  void reset(milliseconds downTime);
  bool plugged();
  // Whether a host holds the device imported now.
  bool imported();
  // The device leaves the list once `count` imports have ended, as a board that resets
  // right after the host probed it.
  void unplugAfterImports(unsigned count);

  // From now on bulk transfers complete no faster than the pace allows: at FullSpeed on
  // a steady 1 ms frame clock shared by the device's endpoints, at most FRAME_PACKETS
  // packets a frame, each transfer at the end of the frame that carries its last packet.
  void setPace(Pace pace);
  // What the paced bus has carried so far.
  PaceCounts paceCounts();

  // Server side, called by the connection that holds the device.
  bool bind(Connection* connection, milliseconds wait);
  void unbind(Connection* connection);
  // Whether more commands of the bound connection are already taken in: while they are,
  // the replies to its commands wait and then go out together; false sends them now.
  void batchReplies(Connection* connection, bool more);
  // Handles one command from the bound connection; false when the connection must drop.
  bool handleSubmit(Connection* connection, const SubmitCommand& command);
  void handleUnlink(Connection* connection, uint32_t seqnum, uint32_t unlinkSeqnum);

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

  void completeReads(uint8_t endpoint);
  // A write that the board takes: on the paced bus, or delivered and answered now.
  void acceptWrite(uint8_t endpoint, const SubmitCommand& command);
  void deliverWrite(Endpoint& e, const SubmitCommand& command);
  int64_t busTime() const;
  void completeBusTransfer(const BusTransfer& transfer);
  void runPacer();
  // RET_SUBMIT on the bound connection: IN data, or the length an OUT transfer took.
  void sendReturn(uint32_t seqnum, int32_t status, std::span<const uint8_t> data,
                  std::optional<uint32_t> outLength = std::nullopt);
  void dropBoundConnection();
  void flushReplies();
  std::optional<Bytes> takeOut(uint8_t endpoint, size_t n, milliseconds timeout);
  // Takes n bytes that the board has, with the packets they belong to.
  static Bytes removeOut(Endpoint& e, size_t n);
  // Appends up to `most` whole packets of BULK_PACKET_SIZE bytes that are waiting, in one
  // go; stops before a packet of another size. Their count (0 when the next packet is not
  // whole), or nothing when none came within the time-out.
  std::optional<size_t> takeWholePackets(uint8_t endpoint, size_t most, Bytes& out,
                                         milliseconds timeout);
  bool controlRequest(const SubmitCommand& command, Bytes& reply);

  const DeviceIdentity identity_;
  const uint32_t busnum_;
  const uint32_t devnum_;
  const std::string busid_;

  std::mutex lock_;
  std::condition_variable changed_;
  bool plugged_ = true;
  bool stopping_ = false;
  std::atomic<uint8_t> configuration_{0};  // read by the server's list and import too
  Connection* bound_ = nullptr;
  unsigned imports_ = 0;
  unsigned unplugAfter_ = 0;  // 0: stays
  std::array<Endpoint, ENDPOINT_COUNT> endpoints_{};
  bool batchingReplies_ = false;
  std::thread::id batchingThread_;  // the connection's thread, whose replies wait
  Bytes heldReplies_;
  std::thread replug_;
  bool paced_ = false;
  FrameSchedule schedule_;
  std::chrono::steady_clock::time_point busStart_;
  std::deque<BusTransfer> onTheBus_;  // in the order they complete
  std::thread pacer_;
  std::thread::id pacerThread_;  // whose replies go out together once it has made them
};

class VirtualBoard {
 public:
  VirtualBoard() = default;
  ~VirtualBoard();
  VirtualBoard(const VirtualBoard&) = delete;
  VirtualBoard& operator=(const VirtualBoard&) = delete;

  // Adds a device at the end of the list; may be called before or after start.
  Device& addDevice(DeviceIdentity identity = {});
  Device& device(size_t index);
  // Listens on the address; port 0 picks a free one. False when it cannot listen.
  bool start(const std::string& host = "127.0.0.1", uint16_t port = DEFAULT_PORT);
  uint16_t port() const { return port_; }
  // Serves one client on a connected stream socket that the caller made, as if it had
  // been accepted: one end of a socket pair, say. The board closes it when done.
  void serve(int fd);
  void stop();

 private:
  struct ConnectionThread {
    Connection connection;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void acceptConnections();
  void serveConnection(ConnectionThread* entry);
  void answerDeviceList(int fd);
  void answerImport(int fd, ConnectionThread* entry);
  Device* findDevice(const std::string& busid);
  void reapFinished();

  std::mutex lock_;
  std::deque<std::unique_ptr<Device>> devices_;
  std::list<ConnectionThread> connections_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
};

}  // namespace vboard

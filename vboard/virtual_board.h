// A virtual board: USB devices served over USB/IP on a loopback TCP port, with a board
// side that tests and the demonstration firmware drive. This is the server: it lists the
// devices and hands an imported one to its connection's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "base/thread_safety.h"
#include "vboard/block_receive.h"
#include "vboard/device.h"
#include "vboard/memory_map.h"

namespace vboard {

constexpr uint16_t DEFAULT_PORT = 3240;

class VirtualBoard {
 public:
  VirtualBoard() = default;
  ~VirtualBoard();
  VirtualBoard(const VirtualBoard&) = delete;
  VirtualBoard& operator=(const VirtualBoard&) = delete;

  // Adds a device at the end of the list; may be called before or after start.
  Device& addDevice(DeviceIdentity identity = {}) EXCLUDES(lock_);
  Device& device(size_t index) EXCLUDES(lock_);
  // Listens on the address; port 0 picks a free one. False when it cannot listen.
  bool start(const std::string& host = "127.0.0.1", uint16_t port = DEFAULT_PORT);
  uint16_t port() const { return port_; }
  // Serves one client on a connected stream socket that the caller made, as if it had
  // been accepted: one end of a socket pair, say. The board closes it when done.
  void serve(int fd) EXCLUDES(lock_);
  void stop() EXCLUDES(lock_);

 private:
  struct ConnectionThread {
    Connection connection;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void acceptConnections();
  void serveConnection(ConnectionThread* entry);
  void answerDeviceList(int fd) EXCLUDES(lock_);
  void answerImport(int fd, ConnectionThread* entry);
  // Reads the bound connection's commands until it ends or goes wrong.
  void serveCommands(int fd, Device* device, Connection* connection);
  Device* findDevice(const std::string& busid) EXCLUDES(lock_);
  void reapFinished() EXCLUDES(lock_);

  // Guards the two lists below. Taken alone: a connection's thread takes a device's locks
  // only after letting go of it, and no device lock is held when it is taken.
  Mutex lock_;
  // Devices are added, never removed, so a pointer to one stays good while the board is.
  std::deque<std::unique_ptr<Device>> devices_ GUARDED_BY(lock_);
  std::list<ConnectionThread> connections_ GUARDED_BY(lock_);
  // Written by start and stop, on the thread that owns the board.
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
};

}  // namespace vboard

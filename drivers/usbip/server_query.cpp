#include "drivers/usbip/server_query.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/thread_safety.h"
#include "drivers/common/scan_note.h"
#include "sockets/socket_io.h"

namespace usbip {

namespace {

using Clock = std::chrono::steady_clock;

// A server that refused the connection, or answered something that is no USB/IP reply,
// is left alone for a while before it is asked again: the first rest is short enough
// for the same scan's second question, and each failure in a row doubles it.
constexpr auto FIRST_REST = std::chrono::milliseconds(5);
// A closed port is asked 4 times a second at most (the host's scans that fall in a rest
// ask nothing, and a host that waits for device changes sleeps until the rest ends), and
// a board that comes up there is found within 300 ms.
constexpr auto REFUSED_REST_LIMIT = std::chrono::milliseconds(250);
// A server that answers garbage costs a connection and a reply each time; so does one
// whose imports fail or whose imported boards fail every transfer.
constexpr auto GARBAGE_REST_LIMIT = std::chrono::milliseconds(1000);
constexpr unsigned FAILURE_COUNT_LIMIT = 16;

enum class Outcome { answered, refused, garbage };

// Two runs of failures: of the list (refused, garbage), which a list answer ends, and of
// the use of its boards (a failed import, an import whose transfers all failed), which
// only an import that carried data ends: such a server lists its boards well.
struct ServerMemory {
  // Guards the fields below. Taken with no other lock of the driver's held (engine.lock is
  // given up before an import's end is told here), and none is taken after it: the scan
  // note is told before it.
  Mutex lock;
  std::string address GUARDED_BY(lock);  // host:port of the server this is about
  unsigned listFailures GUARDED_BY(lock) = 0;
  unsigned useFailures GUARDED_BY(lock) = 0;
  Clock::time_point listRestUntil GUARDED_BY(lock){};
  Clock::time_point useRestUntil GUARDED_BY(lock){};
};

ServerMemory& memory = *new ServerMemory;

// True while the server failed recently enough to be left alone.
bool serverResting(const std::string& address) {
  MutexLock hold(memory.lock);
  Clock::time_point now = Clock::now();
  return memory.address == address && (now < memory.listRestUntil || now < memory.useRestUntil);
}

// The memory of that server, fresh when it is another one.
void rememberServer(const std::string& address) REQUIRES(memory.lock) {
  if (memory.address == address) return;
  memory.address = address;
  memory.listFailures = 0;
  memory.useFailures = 0;
  memory.listRestUntil = {};
  memory.useRestUntil = {};
}

// The end of the rest after one more failure in a row, doubling up to the limit.
Clock::time_point restAfter(unsigned& failures, Clock::duration limit) {
  failures = std::min(failures + 1, FAILURE_COUNT_LIMIT);
  auto rest = std::min<Clock::duration>(FIRST_REST * (1u << (failures - 1)), limit);
  return Clock::now() + rest;
}

// What the host is told of the server's last answer.
void noteForHost(const std::string& address, Outcome outcome) {
  if (outcome == Outcome::answered) {
    scannote::clear(scannote::Aspect::server);
  } else if (outcome == Outcome::refused) {
    scannote::set(scannote::Aspect::server, MPUSB_SCAN_SERVER,
                  "the server refused the connection or cannot be reached: is a USB/IP server "
                  "running at %s?",
                  address.c_str());
  } else {
    scannote::set(scannote::Aspect::server, MPUSB_SCAN_SERVER,
                  "the server at %s answered something that is no USB/IP device list",
                  address.c_str());
  }
}

void noteOutcome(const std::string& address, Outcome outcome) {
  noteForHost(address, outcome);
  MutexLock hold(memory.lock);
  rememberServer(address);
  if (outcome == Outcome::answered) {
    memory.listFailures = 0;
    memory.listRestUntil = {};
    return;
  }
  auto limit = outcome == Outcome::refused ? REFUSED_REST_LIMIT : GARBAGE_REST_LIMIT;
  memory.listRestUntil = restAfter(memory.listFailures, limit);
}

void noteUseFailed(const std::string& address) {
  MutexLock hold(memory.lock);
  rememberServer(address);
  memory.useRestUntil = restAfter(memory.useFailures, GARBAGE_REST_LIMIT);
}

// A connection to the server, or NO_SOCKET when it cannot be reached or is resting.
Socket connectToServer(const std::string& address) {
  if (serverResting(address)) return NO_SOCKET;
  std::string host;
  std::string port;
  serverAddress(host, port);
  Socket fd = sockets::connectTo(host, port);
  if (fd == NO_SOCKET) {
    noteOutcome(address, Outcome::refused);
    return NO_SOCKET;
  }
  return fd;
}

// A list or import query as a whole ends by this time: a server that sends its reply a
// byte at a time must not hold the caller for ever.
struct Query {
  Socket fd = NO_SOCKET;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(QUERY_TIMEOUT_MS);
};

// Reads all `size` bytes of a reply before the query's deadline.
bool receiveInTime(const Query& query, void* buffer, size_t size) {
  auto* at = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(query.deadline - Clock::now());
    if (left.count() <= 0) return false;
    sockets::setReceiveTimeout(query.fd, static_cast<int>(left.count()));
    ptrdiff_t n = sockets::receiveSome(query.fd, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool sendOpHeader(Socket fd, uint16_t code) {
  uint8_t head[OP_HEADER_SIZE];
  putOpHeader(head, {PROTOCOL_VERSION, code, 0});
  return sockets::sendAll(fd, head, sizeof head);
}

bool receiveOpReply(const Query& query, uint16_t code) {
  uint8_t head[OP_HEADER_SIZE];
  if (!receiveInTime(query, head, sizeof head)) return false;
  OpHeader reply = getOpHeader(head);
  return reply.code == code && reply.status == OP_STATUS_OK;
}

}  // namespace

void serverAddress(std::string& host, std::string& port) {
  host = DEFAULT_SERVER_HOST;
  port = DEFAULT_SERVER_PORT;
  const char* setting = std::getenv(SERVER_VARIABLE);
  if (setting == nullptr || *setting == '\0') return;
  std::string text = setting;
  size_t colon = text.rfind(':');
  if (colon != std::string::npos && text.find(']', colon) == std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  } else {
    host = text;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
}

bool serverSettingWellFormed() {
  const char* setting = std::getenv(SERVER_VARIABLE);
  std::string host;
  std::string port;
  serverAddress(host, port);
  bool digits = !port.empty() && port.size() <= 5 &&
                std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  unsigned long number = digits ? std::stoul(port) : 0;
  if (!host.empty() && number >= 1 && number <= 65535) {
    scannote::clear(scannote::Aspect::serverSetting);
    return true;
  }
  scannote::set(scannote::Aspect::serverSetting, MPUSB_SCAN_SETTING,
                "%s=%s %s: give host:port, e.g. 127.0.0.1:3240", SERVER_VARIABLE,
                setting != nullptr ? setting : "",
                host.empty()   ? "names no host"
                : port.empty() ? "names no port"
                               : "names no port number from 1 to 65535");
  return false;
}

std::string serverKey() {
  std::string host;
  std::string port;
  serverAddress(host, port);
  return host + ":" + port;
}

std::optional<std::vector<DeviceRecord>> listDevices() {
  std::string address = serverKey();
  Query query{connectToServer(address)};
  if (query.fd == NO_SOCKET) return std::nullopt;
  std::optional<std::vector<DeviceRecord>> result;
  uint8_t count[4];
  if (sendOpHeader(query.fd, OP_REQ_DEVLIST) && receiveOpReply(query, OP_REP_DEVLIST) &&
      receiveInTime(query, count, sizeof count) && getBe32(count) <= DEVICE_LIST_LIMIT) {
    std::vector<DeviceRecord> devices;
    bool complete = true;
    for (uint32_t k = getBe32(count); k > 0 && complete; --k) {
      uint8_t record[DEVICE_RECORD_SIZE];
      complete = receiveInTime(query, record, sizeof record);
      if (!complete) break;
      devices.push_back(getDeviceRecord(record));
      for (uint8_t n = devices.back().numInterfaces; n > 0 && complete; --n) {
        uint8_t interfaceRecord[INTERFACE_RECORD_SIZE];
        complete = receiveInTime(query, interfaceRecord, sizeof interfaceRecord);
      }
    }
    if (complete) result = std::move(devices);
  }
  sockets::closeSocket(query.fd);
  noteOutcome(address, result ? Outcome::answered : Outcome::garbage);
  return result;
}

Socket importDevice(const std::string& busid, DeviceRecord& imported) {
  std::string address = serverKey();
  Query query{connectToServer(address)};
  if (query.fd == NO_SOCKET) return NO_SOCKET;
  uint8_t field[BUSID_SIZE];
  putText(field, sizeof field, busid);
  uint8_t record[DEVICE_RECORD_SIZE];
  if (sendOpHeader(query.fd, OP_REQ_IMPORT) && sockets::sendAll(query.fd, field, sizeof field) &&
      receiveOpReply(query, OP_REP_IMPORT) && receiveInTime(query, record, sizeof record)) {
    imported = getDeviceRecord(record);
    if (imported.busid == busid) {
      // From here on a read waits for the board as long as its caller allows.
      sockets::setReceiveTimeout(query.fd, 0);
      return query.fd;
    }
  }
  sockets::closeSocket(query.fd);
  noteUseFailed(address);
  return NO_SOCKET;
}

std::chrono::milliseconds restLeft() {
  std::string address = serverKey();
  MutexLock hold(memory.lock);
  if (memory.address != address) return std::chrono::milliseconds(0);
  Clock::time_point until = std::max(memory.listRestUntil, memory.useRestUntil);
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()),
                  std::chrono::milliseconds(0));
}

void noteImportEnded(const std::string& address, bool carriedData, bool failed) {
  MutexLock hold(memory.lock);
  rememberServer(address);
  if (carriedData) {
    memory.useFailures = 0;
    memory.useRestUntil = {};
  } else if (failed) {
    memory.useRestUntil = restAfter(memory.useFailures, GARBAGE_REST_LIMIT);
  }
}

}  // namespace usbip

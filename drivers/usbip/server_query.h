// The server's side of the driver: where it is, what it lists, and how a device of its
// list is imported onto a connection of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contracts/usbip_wire.h"
#include "sockets/socket_io.h"

namespace usbip {

using sockets::NO_SOCKET;
using sockets::Socket;

constexpr const char* SERVER_VARIABLE = "MPUSBAPI_SERVER";
constexpr const char* DEFAULT_SERVER_HOST = "127.0.0.1";
constexpr const char* DEFAULT_SERVER_PORT = "3240";
// A server that accepts and then says nothing, or drips its reply, must not hold a caller
// for ever: a list or import query ends within this time as a whole.
constexpr int QUERY_TIMEOUT_MS = 5000;
constexpr uint32_t DEVICE_LIST_LIMIT = 1024;

// The server's host and port, from the environment or the defaults.
void serverAddress(std::string& host, std::string& port);
// True when MPUSBAPI_SERVER is unset or names a host and a port; a malformed one is noted.
bool serverSettingWellFormed();
// Both as one "host:port" text, which names the server in what the driver remembers.
std::string serverKey();

// The server's devices, in its order; nothing when the server cannot be asked.
std::optional<std::vector<DeviceRecord>> listDevices();

// A connection on which the device of that bus id is imported, or NO_SOCKET. A failed
// import leaves the server alone for a while, as a failed list does.
Socket importDevice(const std::string& busid, DeviceRecord& imported);

// How long the current server is still left alone; 0 when it may be asked now.
std::chrono::milliseconds restLeft();

// The end of an import of that server ("host:port"): one that carried bulk data shows
// that the server serves its boards; one whose transfers failed and carried none leaves
// the server alone for a while, longer at each such end in a row, so that a server whose
// boards fail every pass is not imported again at once.
void noteImportEnded(const std::string& address, bool carriedData, bool failed);

}  // namespace usbip

// The server's side of the driver: where it is, what it lists, and how a device of its
// list is imported onto a connection of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drivers/usbip/usbip_wire.h"
#include "sockets/socket_io.h"

namespace usbip {

using sockets::NO_SOCKET;
using sockets::Socket;

constexpr const char* SERVER_VARIABLE = "MPUSBAPI_SERVER";
constexpr const char* DEFAULT_SERVER_HOST = "127.0.0.1";
constexpr const char* DEFAULT_SERVER_PORT = "3240";
// A server that accepts and then says nothing must not hold a caller for ever.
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

// A connection on which the device of that bus id is imported, or NO_SOCKET.
Socket importDevice(const std::string& busid, DeviceRecord& imported);

}  // namespace usbip

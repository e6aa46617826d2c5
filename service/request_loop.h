// The request loop on endpoint 1: reads one request at a time and runs its handler.
#pragma once

#include "common/protocol.h"

// A request's handler: takes its own fields and sends its own reply, if any.
using RequestHandler = void (*)(const RequestPacket& packet);

// Serves the board until REQ_END (gives 0) or the second failed request read of this
// call (gives -1).
int serveRequests();

#include "service/request_loop.h"

#include "common/narration.h"
#include "download/download_job.h"
#include "link/pipes.h"
#include "service/console_service.h"
#include "service/file_service.h"
#include "service/status_service.h"
#include "svf/svf_reader.h"

namespace {

struct RequestRow {
  const char* name;
  RequestHandler handler;  // null: a code that is ignored
};

// One row per request code.
constexpr std::array<RequestRow, REQUEST_CODE_COUNT> REQUEST_ROWS = {{
    {"REQ_OPEN", handleOpenRequest},
    {"REQ_CLOSE", handleCloseRequest},
    {"REQ_READ", handleReadRequest},
    {"REQ_WRITE", handleWriteRequest},
    {"REQ_SEEK", handleSeekRequest},
    {"REQ_PRINT", handlePrintRequest},
    {"REQ_GETS", handleGetsRequest},
    {"REQ_STATUS", handleStatusRequest},
    {"REQ_END", nullptr},  // ends the loop before dispatch
    {"code 9", nullptr},
    {"REQ_DOWNLOAD", handleDownloadRequest},
    {"REQ_SVF", handleSvfRequest},
    {"REQ_KEY", handleKeyRequest},
    {"code 13", nullptr},
    {"code 14", nullptr},
    {"REQ_FLUSH", handleFlushRequest},
}};

// Runs the request's handler, and narrates it with the length of its reply.
void dispatch(const RequestPacket& packet) {
  uint8_t code = packet.bytes[0];
  if (code >= REQUEST_CODE_COUNT || REQUEST_ROWS[code].handler == nullptr) {
    narrate(Verbosity::Requests, "request code %u: ignored", code);
    return;
  }
  uint64_t repliedBefore = replyBytesSent;
  REQUEST_ROWS[code].handler(packet);
  uint64_t replied = replyBytesSent - repliedBefore;
  if (replied == 0) {
    narrate(Verbosity::Requests, "request %s: no reply", REQUEST_ROWS[code].name);
  } else {
    narrate(Verbosity::Requests, "request %s: reply of %llu bytes", REQUEST_ROWS[code].name,
            static_cast<unsigned long long>(replied));
  }
}

}  // namespace

int serveRequests() {
  unsigned failedReads = 0;
  // Not cleared between requests: bytes that a short transfer did not reach keep what
  // the request before left there.
  RequestPacket packet{};
  takeConsoleInput();
  for (;;) {
    if (!readRequest(packet)) {
      // Each call tolerates one failed read in all; successes never reset the count.
      if (++failedReads == 2) return -1;
      continue;
    }
    if (packet.bytes[0] == REQ_END) {
      narrate(Verbosity::Requests, "request REQ_END");
      return 0;
    }
    dispatch(packet);
  }
}

#include "service/request_loop.h"

#include "download/download_job.h"
#include "link/pipes.h"
#include "service/console_service.h"
#include "service/file_service.h"
#include "service/status_service.h"
#include "svf/svf_reader.h"

namespace {

// One row per request code; an empty row is a code that is ignored.
constexpr std::array<RequestHandler, REQUEST_CODE_COUNT> REQUEST_HANDLERS = {
    /* REQ_OPEN      0 */ handleOpenRequest,
    /* REQ_CLOSE     1 */ handleCloseRequest,
    /* REQ_READ      2 */ handleReadRequest,
    /* REQ_WRITE     3 */ handleWriteRequest,
    /* REQ_SEEK      4 */ handleSeekRequest,
    /* REQ_PRINT     5 */ handlePrintRequest,
    /* REQ_GETS      6 */ handleGetsRequest,
    /* REQ_STATUS    7 */ handleStatusRequest,
    /* REQ_END       8    ends the loop before dispatch */ nullptr,
    /* unused        9 */ nullptr,
    /* REQ_DOWNLOAD 10 */ handleDownloadRequest,
    /* REQ_SVF      11 */ handleSvfRequest,
    /* REQ_KEY      12 */ handleKeyRequest,
    /* unused       13 */ nullptr,
    /* unused       14 */ nullptr,
    /* REQ_FLUSH    15 */ handleFlushRequest,
};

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
    uint8_t code = packet.bytes[0];
    if (code == REQ_END) return 0;
    if (code >= REQUEST_CODE_COUNT || REQUEST_HANDLERS[code] == nullptr) continue;
    REQUEST_HANDLERS[code](packet);
  }
}

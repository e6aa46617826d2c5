#include "service/request_loop.h"

#include <algorithm>
#include <cstring>

#include "common/shared_state.h"
#include "common/wire.h"
#include "download/download_job.h"
#include "link/driver_table.h"
#include "service/console_service.h"
#include "service/file_service.h"
#include "service/status_service.h"
#include "svf/svf_reader.h"

std::array<char, TRANSFER_NAME_SIZE> transferName{};
std::mutex bulkOutLock;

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
    uint32_t transferred = 0;
    if (usbDriver.MPUSBRead(cmdIn.load(), packet.bytes.data(), PACKET_SIZE, &transferred,
                            INFINITE) == 0) {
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

void sendReply(std::span<const uint8_t> bytes) {
  uint32_t transferred = 0;
  usbDriver.MPUSBWrite(cmdOut.load(), bytes.data(), static_cast<uint32_t>(bytes.size()),
                       &transferred, INFINITE);
}

void sendReplyWord(int32_t value) {
  std::array<uint8_t, REPLY_WORD_SIZE> word{};
  putLe32(word.data(), static_cast<uint32_t>(value));
  sendReply(word);
}

void copyRequestText(const RequestPacket& packet, size_t offset, size_t limit,
                     std::span<char> name) {
  if (name.empty() || offset > PACKET_SIZE) return;
  limit = std::min({limit, PACKET_SIZE - offset, name.size() - 1});
  const uint8_t* field = packet.bytes.data() + offset;
  size_t length = static_cast<size_t>(std::find(field, field + limit, 0) - field);
  std::memcpy(name.data(), field, length);
  name[length] = '\0';
}

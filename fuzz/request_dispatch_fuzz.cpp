// The request loop fed with arbitrary requests and payloads against the fake board.
//
// The input is read as request packets of 64 bytes; a REQ_WRITE is followed by its
// payload. Files stay inside a temporary folder: names lose their folder separators, and
// descriptors 0 to 2 are kept out of reach, so that an input can touch no file elsewhere
// nor close the fuzzer's own output. Requests that wait on the keyboard, pause, or start
// a download thread that outlives the input are turned into an ignored code.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/shared_state.h"
#include "common/wire.h"
#include "fuzz/fuzz_folder.h"
#include "link/driver_table.h"
#include "link/pipes.h"
#include "platform/files.h"
#include "service/file_service.h"
#include "service/request_loop.h"
#include "tests/support/fake_board.h"

namespace {

constexpr uint8_t IGNORED_CODE = 9;
// Past two piece boundaries of the file buffer, and small enough to stay quick.
constexpr uint32_t LENGTH_LIMIT = 3 * FILE_BUFFER_SIZE + 100;
// Every descriptor an input can have opened lies below this.
constexpr int DESCRIPTOR_SWEEP = 1024;

void keepNameInside(RequestPacket& packet, size_t offset) {
  for (size_t i = offset; i < PACKET_SIZE; ++i) {
    if (packet.bytes[i] == '/' || packet.bytes[i] == '\\') packet.bytes[i] = '_';
  }
}

// Makes a packet safe to serve; gives the payload length that follows it on cmdIn.
uint32_t containRequest(RequestPacket& packet) {
  uint8_t& code = packet.bytes[0];
  switch (code) {
    case REQ_GETS:
    case REQ_STATUS:
    case REQ_DOWNLOAD:
    case REQ_KEY:
      code = IGNORED_CODE;
      return 0;
    case REQ_OPEN:
      keepNameInside(packet, OPEN_NAME_OFFSET);
      return 0;
    case REQ_SVF:
      keepNameInside(packet, SVF_NAME_OFFSET);
      return 0;
    case REQ_CLOSE:
    case REQ_READ:
    case REQ_WRITE:
    case REQ_SEEK:
      break;
    default:
      return 0;
  }
  uint8_t* descriptor = packet.bytes.data() + REQUEST_DESCRIPTOR_OFFSET;
  int32_t value = getLeSigned32(descriptor);
  if (value >= 0 && value <= 2) putLe32(descriptor, static_cast<uint32_t>(-1));
  if (code != REQ_READ && code != REQ_WRITE) return 0;
  uint8_t* length = packet.bytes.data() + REQUEST_LENGTH_OFFSET;
  uint32_t bounded = getLe32(length) % (LENGTH_LIMIT + 1);
  putLe32(length, bounded);
  return code == REQ_WRITE ? bounded : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!fuzz::makeWorkFolder()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InsideWorkFolder inside;
  fake::FakeBoard& board = fake::installFakeBoard();
  board.setDevices({{"QUAYLINK"}});
  board.failWhenIdle(true);
  cmdIn = usbDriver.MPUSBOpen(0, "", MPUSB_ENDPOINT1_PIPE, MP_READ, 0);
  cmdOut = usbDriver.MPUSBOpen(0, "", MPUSB_ENDPOINT1_PIPE, MP_WRITE, 0);
  bulkOut = usbDriver.MPUSBOpen(0, "", MPUSB_ENDPOINT2_PIPE, MP_WRITE, 0);

  size_t at = 0;
  while (at < size) {
    RequestPacket packet;
    size_t taken = std::min(PACKET_SIZE, size - at);
    std::memcpy(packet.bytes.data(), data + at, taken);
    at += taken;
    uint32_t payloadLength = containRequest(packet);
    board.queueRequest(packet);
    if (payloadLength > 0) {
      fake::Bytes payload(payloadLength, 0);
      size_t copied = std::min<size_t>(payloadLength, size - at);
      std::memcpy(payload.data(), data + at, copied);
      at += copied;
      board.queueData(payload);
    }
  }
  serveRequests();

  // Only descriptors that the input opened are reachable, so this closes no one else's.
  for (int descriptor = 3; descriptor < DESCRIPTOR_SWEEP; ++descriptor) {
    platformCloseFile(descriptor);
  }
  return 0;
}

/*
 * Holds the handles of the current pass and moves its bytes through the driver table.
 * openPassPipes fills the four handles, the read and send functions load them at each call, and
 * closePassPipes sets them back to the invalid value. Transfers wait without a time limit.
 */
#include "link/pipes.h"

#include <array>

#include "common/wire.h"
#include "link/driver_table.h"

std::atomic<MPUSB_HANDLE> cmdIn{MPUSB_INVALID_HANDLE_VALUE};
std::atomic<MPUSB_HANDLE> cmdOut{MPUSB_INVALID_HANDLE_VALUE};
std::atomic<MPUSB_HANDLE> bulkIn{MPUSB_INVALID_HANDLE_VALUE};
std::atomic<MPUSB_HANDLE> bulkOut{MPUSB_INVALID_HANDLE_VALUE};
std::mutex bulkOutLock;

namespace {

void closePipe(std::atomic<MPUSB_HANDLE>& pipe) {
  // The exchange hands the old handle to one caller only, so a repeated close does not release it
  // twice.
  MPUSB_HANDLE handle = pipe.exchange(MPUSB_INVALID_HANDLE_VALUE);
  if (handle != MPUSB_INVALID_HANDLE_VALUE) usbDriver.MPUSBClose(handle);
}

}  // namespace

bool readRequest(RequestPacket& packet) {
  uint32_t transferred = 0;
  return usbDriver.MPUSBRead(cmdIn.load(), packet.bytes.data(), PACKET_SIZE, &transferred,
                             MPUSB_INFINITE) != 0;
}

void readPayload(uint8_t* buffer, uint32_t length) {
  uint32_t transferred = 0;
  usbDriver.MPUSBRead(cmdIn.load(), buffer, length, &transferred, MPUSB_INFINITE);
}

uint64_t replyBytesSent = 0;

void sendReply(std::span<const uint8_t> bytes) {
  // Counted before the write and whatever its outcome.
  replyBytesSent += bytes.size();
  uint32_t transferred = 0;
  usbDriver.MPUSBWrite(cmdOut.load(), bytes.data(), static_cast<uint32_t>(bytes.size()),
                       &transferred, MPUSB_INFINITE);
}

void sendReplyWord(int32_t value) {
  std::array<uint8_t, REPLY_WORD_SIZE> word{};
  putLe32(word.data(), static_cast<uint32_t>(value));
  sendReply(word);
}

void BulkOutWriter::write(std::span<const uint8_t> bytes) const {
  uint32_t transferred = 0;
  usbDriver.MPUSBWrite(bulkOut.load(), bytes.data(), static_cast<uint32_t>(bytes.size()),
                       &transferred, MPUSB_INFINITE);
}

bool openPassPipes(uint32_t instance) {
  auto open = [instance](const char* pipe, uint32_t direction) {
    return usbDriver.MPUSBOpen(instance, MPUSB_BOARD_SELECTOR, pipe, direction, 0);
  };
  // The old handles are overwritten without being closed, so closePassPipes must come before a
  // reopening.
  cmdIn = open(MPUSB_ENDPOINT1_PIPE, MP_READ);
  cmdOut = open(MPUSB_ENDPOINT1_PIPE, MP_WRITE);
  bulkIn = open(MPUSB_ENDPOINT2_PIPE, MP_READ);
  bulkOut = open(MPUSB_ENDPOINT2_PIPE, MP_WRITE);
  for (MPUSB_HANDLE handle : {cmdIn.load(), cmdOut.load(), bulkIn.load(), bulkOut.load()}) {
    if (handle == MPUSB_INVALID_HANDLE_VALUE) return false;
  }
  return true;
}

void closePassPipes() {
  // The generation moves on before the lock is taken: a sender that gets bulkOutLock afterwards
  // finds its pass outdated and writes nothing. Taking the lock then waits for a transfer under
  // way, so bulkOut is not closed in the middle of it.
  passGeneration.fetch_add(1);
  closePipe(cmdIn);
  closePipe(cmdOut);
  closePipe(bulkIn);
  std::lock_guard<std::mutex> hold(bulkOutLock);
  closePipe(bulkOut);
}

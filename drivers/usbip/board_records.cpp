/*
 * Builds board records by opening each board for a moment and reading its product and serial texts
 * through the same entry points a host calls. Listing takes two views of the server's boards,
 * those the environment's choice leaves and all that answer the selector, and matches them by bus
 * id to number the chosen ones. Describing an open handle takes the place and server from its
 * connection under engine.lock, then reads the texts with the lock released.
 */
#include "drivers/usbip/board_records.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "drivers/common/scan_note.h"
#include "drivers/usbip/board_list.h"
#include "drivers/usbip/engine_state.h"

namespace usbip {
namespace {

constexpr size_t DEVICE_DESCRIPTOR_SIZE = 18;
constexpr size_t PRODUCT_INDEX_AT = 15;
constexpr size_t SERIAL_INDEX_AT = 16;
// A string descriptor gives its own size in one byte, so 255 bytes is the longest possible.
constexpr uint32_t STRING_BUFFER_SIZE = 256;

// String descriptor `index` as 8-bit text, '?' for a character beyond ASCII; "" without one.
void readText(MPUSB_HANDLE handle, uint8_t index, char* field, size_t size) {
  field[0] = '\0';
  // Index 0 in a device descriptor means the device has no such text; asking for string 0 would
  // fetch the language list instead.
  if (index == 0) return;
  std::array<uint8_t, STRING_BUFFER_SIZE> bytes{};
  uint32_t length = 0;
  if (_MPUSBGetStringDescriptor(handle, index, 0, bytes.data(), STRING_BUFFER_SIZE, &length) == 0 ||
      length < 2) {
    return;
  }
  // The shortest of the three lengths wins, so neither the descriptor's own size byte nor the
  // reply can lead past the buffer.
  length = std::min<uint32_t>({length, bytes[0], STRING_BUFFER_SIZE});
  size_t used = 0;
  // Text starts after the two header bytes, in little-endian 16-bit units. A length of 6 gives two
  // characters, at 2 and 4; an odd last byte is dropped, and one place in the field stays free for
  // the terminator.
  for (uint32_t at = 2; at + 1 < length && used + 1 < size; at += 2) {
    unsigned unit = bytes[at] | bytes[at + 1] << 8;
    field[used++] = unit >= 0x20 && unit < 0x7F ? static_cast<char>(unit) : '?';
  }
  field[used] = '\0';
}

// The product and serial texts through an open handle.
void readTexts(HandleValue value, MPUSB_BOARD_RECORD* record) {
  auto handle = reinterpret_cast<MPUSB_HANDLE>(value);
  std::array<uint8_t, DEVICE_DESCRIPTOR_SIZE> device{};
  uint32_t length = 0;
  if (_MPUSBGetDeviceDescriptor(handle, device.data(), DEVICE_DESCRIPTOR_SIZE, &length) == 0 ||
      length < DEVICE_DESCRIPTOR_SIZE) {
    return;
  }
  readText(handle, device[PRODUCT_INDEX_AT], record->product, sizeof record->product);
  readText(handle, device[SERIAL_INDEX_AT], record->serial, sizeof record->serial);
}

void fillPlace(const DeviceRecord& device, const std::string& server, MPUSB_BOARD_RECORD* record) {
  record->vendorId = device.idVendor;
  record->productId = device.idProduct;
  scannote::copyText(record->place, device.busid.c_str());
  scannote::copyText(record->server, server.c_str());
}

// A board's record: its texts over an import of its own (or the import this driver
// holds), or why it cannot be imported.
MPUSB_BOARD_RECORD describeBoard(const DeviceRecord& device, size_t listedAt) {
  MPUSB_BOARD_RECORD record{};
  fillPlace(device, serverKey(), &record);
  HandleValue handle = openHandle(device, listedAt, 0);
  if (handle == NO_HANDLE) {
    record.state = MPUSB_BOARD_BUSY;
    std::snprintf(record.reason, sizeof record.reason,
                  "the server does not give it: another host may hold it imported");
    return record;
  }
  readTexts(handle, &record);
  // Closing drops this handle's reference; without it a board imported only for its texts would
  // stay imported.
  closeHandle(handle);
  return record;
}

}  // namespace

uint32_t listBoardRecords(const DeviceSelector& selector, MPUSB_BOARD_RECORD* records,
                          uint32_t capacity) {
  DeviceChoice choice;
  bool choiceWorks = readBoardChoice(&choice);
  std::vector<DeviceRecord> chosen =
      choiceWorks ? boardList(selector, choice) : std::vector<DeviceRecord>{};
  std::vector<DeviceRecord> every = boardList(selector, DeviceChoice{});
  MPUSB_SCAN_NOTE note;
  scannote::fill(&note, "", "");
  uint32_t listed = 0;
  for (size_t at = 0; at < every.size() && listed < capacity; ++at) {
    auto place = std::find_if(chosen.begin(), chosen.end(),
                              [&](const DeviceRecord& d) { return d.busid == every[at].busid; });
    MPUSB_BOARD_RECORD record = describeBoard(every[at], at);
    if (place != chosen.end()) {
      // The instance is the position among the chosen boards, not in the full list: with A, B, C
      // listed and only C chosen, C gets 0.
      record.instance = static_cast<uint32_t>(place - chosen.begin());
    } else {
      record.instance = MPUSB_NOT_COUNTED;
      // This replaces a busy state and its reason too, as the board was described before the
      // choice was looked at.
      record.state = MPUSB_BOARD_NOT_CHOSEN;
      if (choiceWorks) {
        std::snprintf(record.reason, sizeof record.reason, "%s=%s names another board",
                      DEVICE_CHOICE_VARIABLE, std::getenv(DEVICE_CHOICE_VARIABLE));
      } else {
        scannote::copyText(record.reason, note.text);
      }
    }
    records[listed++] = record;
  }
  // The total may exceed what was filled: five boards with a capacity of 2 fill two records and
  // give 5.
  return static_cast<uint32_t>(every.size());
}

bool describeHandle(HandleValue handle, MPUSB_BOARD_RECORD* record) {
  *record = MPUSB_BOARD_RECORD{};
  {
    MutexLock hold(engine.lock);
    size_t slot = 0;
    Slot* s = findSlot(handle, &slot);
    // The caller's record has already been zeroed when a handle is refused.
    if (s == nullptr) return false;
    fillPlace(s->link->device, s->link->server, record);
  }
  // The lock must be free here: the receiver thread needs it to record the answers these transfers
  // wait for.
  readTexts(handle, record);
  return true;
}

}  // namespace usbip

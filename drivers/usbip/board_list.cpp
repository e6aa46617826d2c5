#include "drivers/usbip/board_list.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "drivers/common/device_choice.h"
#include "drivers/common/scan_note.h"
#include "drivers/usbip/server_query.h"
#include "drivers/usbip/transfer_engine.h"

namespace usbip {

namespace {

// True when the device answers to the selector and the user's choice. On a USB/IP server
// a board is chosen by its bus id; a serial number or port path names none of it.
bool answers(const DeviceRecord& device, const DeviceSelector& selector,
             const DeviceChoice& choice) {
  if (device.idVendor != selector.vendorId || device.idProduct != selector.productId) {
    return false;
  }
  switch (choice.kind) {
    case ChoiceKind::everyBoard:
      return true;
    case ChoiceKind::busid:
      return device.busid == choice.value.data();
    case ChoiceKind::serial:
    case ChoiceKind::path:
      return false;
  }
  return false;
}

// How long a server may take to list again a device whose import this driver ended, and
// how often it is asked meanwhile.
constexpr auto RELEASE_SETTLE_LIMIT = std::chrono::milliseconds(1000);
constexpr auto RELIST_PAUSE = std::chrono::milliseconds(10);

// The server's list merged with the held boards; *seen counts those that answer to the
// selector, chosen or not.
std::vector<DeviceRecord> currentBoards(const DeviceSelector& selector, const DeviceChoice& choice,
                                        uint32_t* seen) {
  std::vector<DeviceRecord> boards;
  std::vector<HeldImport> held = heldImports();
  const DeviceChoice everyBoard;
  *seen = static_cast<uint32_t>(std::count_if(held.begin(), held.end(), [&](const HeldImport& h) {
    return answers(h.device, selector, everyBoard);
  }));
  std::erase_if(held, [&](const HeldImport& h) { return !answers(h.device, selector, choice); });
  for (DeviceRecord& device : listDevices().value_or(std::vector<DeviceRecord>{})) {
    bool isHeld = std::any_of(held.begin(), held.end(),
                              [&](const HeldImport& h) { return h.device.busid == device.busid; });
    if (isHeld || !answers(device, selector, everyBoard)) continue;
    ++*seen;
    if (answers(device, selector, choice)) boards.push_back(std::move(device));
  }
  for (HeldImport& h : held) {
    size_t at = std::min(h.listedAt, boards.size());
    boards.insert(boards.begin() + static_cast<ptrdiff_t>(at), std::move(h.device));
  }
  return boards;
}

// True while a board whose import this driver ended a moment ago is missing from the
// list; one that is listed again is forgotten.
bool awaitingRelease(const std::vector<DeviceRecord>& boards, const DeviceSelector& selector,
                     const DeviceChoice& choice) {
  bool missing = false;
  for (const HeldImport& ended : endedImports(RELEASE_SETTLE_LIMIT)) {
    if (!answers(ended.device, selector, choice)) continue;
    bool listed = std::any_of(boards.begin(), boards.end(),
                              [&](const DeviceRecord& d) { return d.busid == ended.device.busid; });
    if (listed) {
      forgetEndedImport(ended.device.busid);
    } else {
      missing = true;
    }
  }
  return missing;
}

bool choosesBy(ChoiceKind kind) {
  return kind == ChoiceKind::everyBoard || kind == ChoiceKind::busid;
}

}  // namespace

bool readBoardChoice(DeviceChoice* choice) {
  return scannote::readChoice(choice, choosesBy, "busid=ID");
}

std::vector<DeviceRecord> boardList(const DeviceSelector& selector, const DeviceChoice& choice) {
  if (!serverSettingWellFormed()) return {};
  // The probe of a board is closed just before its pipes are opened: a server that has
  // not yet noticed the probe's import end would leave the board out of its list.
  auto deadline = std::chrono::steady_clock::now() + RELEASE_SETTLE_LIMIT;
  for (;;) {
    uint32_t seen = 0;
    std::vector<DeviceRecord> boards = currentBoards(selector, choice, &seen);
    if (!awaitingRelease(boards, selector, choice) ||
        std::chrono::steady_clock::now() >= deadline) {
      scannote::noteCount(choice, seen, static_cast<uint32_t>(boards.size()));
      return boards;
    }
    std::this_thread::sleep_for(RELIST_PAUSE);
  }
}

std::vector<DeviceRecord> boardList(const DeviceSelector& selector) {
  DeviceChoice choice;
  if (!readBoardChoice(&choice)) return {};
  return boardList(selector, choice);
}

std::optional<DeviceRecord> heldBoard(const DeviceSelector& selector, uint32_t instance) {
  DeviceChoice choice;
  if (!deviceChoiceFromEnvironment(&choice)) return std::nullopt;
  for (HeldImport& h : heldImports()) {
    if (h.listedAt == instance && answers(h.device, selector, choice)) return h.device;
  }
  return std::nullopt;
}

}  // namespace usbip

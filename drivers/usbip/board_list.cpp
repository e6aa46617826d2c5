#include "drivers/usbip/board_list.h"

#include <algorithm>

#include "drivers/common/device_choice.h"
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

}  // namespace

std::vector<DeviceRecord> boardList(const DeviceSelector& selector) {
  std::vector<DeviceRecord> boards;
  DeviceChoice choice;
  if (!deviceChoiceFromEnvironment(&choice)) return boards;
  std::vector<HeldImport> held = heldImports();
  std::erase_if(held, [&](const HeldImport& h) { return !answers(h.device, selector, choice); });
  for (DeviceRecord& device : listDevices().value_or(std::vector<DeviceRecord>{})) {
    bool isHeld = std::any_of(held.begin(), held.end(),
                              [&](const HeldImport& h) { return h.device.busid == device.busid; });
    if (!isHeld && answers(device, selector, choice)) boards.push_back(std::move(device));
  }
  for (HeldImport& h : held) {
    size_t at = std::min(h.listedAt, boards.size());
    boards.insert(boards.begin() + static_cast<ptrdiff_t>(at), std::move(h.device));
  }
  return boards;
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

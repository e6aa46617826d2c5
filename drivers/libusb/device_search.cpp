#include "drivers/libusb/device_search.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drivers/common/device_choice.h"
#include "drivers/common/scan_note.h"
#include "drivers/libusb/board_report.h"

namespace libusbdriver {
namespace {

constexpr size_t SERIAL_SIZE = 128;

// The board's serial number text, read through `handle`; false if it has none.
bool serialNumber(libusb_device_handle* handle, char* text, size_t size) {
  libusb_device_descriptor descriptor;
  if (libusb_get_device_descriptor(libusb_get_device(handle), &descriptor) != 0 ||
      descriptor.iSerialNumber == 0) {
    return false;
  }
  return libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber,
                                            reinterpret_cast<unsigned char*>(text),
                                            static_cast<int>(size)) > 0;
}

// device opened to be read.
bool chosen(libusb_device* device, const DeviceChoice& choice) REQUIRES(tableLock) {
  std::array<char, SERIAL_SIZE> text{};
  switch (choice.kind) {
    case ChoiceKind::everyBoard:
      return true;
    case ChoiceKind::path:
      return boardreport::portPath(device, text.data(), text.size()) &&
             std::strcmp(text.data(), choice.value.data()) == 0;
    case ChoiceKind::serial: {
      if (libusb_device_handle* shared = openHandleOf(device)) {
        return serialNumber(shared, text.data(), text.size() - 1) &&
               std::strcmp(text.data(), choice.value.data()) == 0;
      }
      libusb_device_handle* handle = nullptr;
      int opened = libusb_open(device, &handle);
      if (opened != 0) {
        boardreport::reportUnusable(device, opened);
        return false;
      }
      bool same = serialNumber(handle, text.data(), text.size() - 1) &&
                  std::strcmp(text.data(), choice.value.data()) == 0;
      libusb_close(handle);
      return same;
    }
    case ChoiceKind::busid:
      return false;
  }
  return false;
}

bool choosesBy(ChoiceKind kind) {
  return kind != ChoiceKind::busid;
}
constexpr const char* CHOICE_FORMS = "serial=TEXT or path=BUS-PORTS";

bool answers(libusb_device* device, const DeviceSelector& selector) {
  libusb_device_descriptor descriptor;
  return libusb_get_device_descriptor(device, &descriptor) == 0 &&
         descriptor.idVendor == selector.vendorId && descriptor.idProduct == selector.productId;
}

// The list of every device on this machine's buses, or nullptr with the missing buses
// noted.
libusb_device** deviceList() REQUIRES(tableLock) {
  libusb_context* usb = usbContext();
  libusb_device** list = nullptr;
  // Every bus shows at least its root hub: a list without a single device has no bus.
  ssize_t found = usb == nullptr ? -1 : libusb_get_device_list(usb, &list);
  if (found <= 0) {
    scannote::set(scannote::Aspect::bus, MPUSB_SCAN_NO_BUS,
                  "no USB buses: libusb sees no USB device, not even a hub (is /dev/bus/usb "
                  "there? a container needs the host's)");
  } else {
    scannote::clear(scannote::Aspect::bus);
  }
  if (found < 0) return nullptr;
  return list;
}

}  // namespace

// The instance-th device (counted from 0) that answers to the selector and to
// MPUSBAPI_DEVICE; counts them all when instance is out of reach.
libusb_device* findInstance(const DeviceSelector& selector, uint32_t instance, uint32_t* count,
                            libusb_device*** list) REQUIRES(tableLock) {
  *count = 0;
  *list = nullptr;
  DeviceChoice choice;
  if (!scannote::readChoice(&choice, choosesBy, CHOICE_FORMS)) return nullptr;
  *list = deviceList();
  if (*list == nullptr) return nullptr;
  libusb_device* found = nullptr;
  uint32_t seen = 0;
  for (libusb_device** entry = *list; *entry != nullptr; ++entry) {
    if (!answers(*entry, selector)) continue;
    ++seen;
    if (!chosen(*entry, choice)) continue;
    if (*count == instance) found = *entry;
    ++*count;
  }
  scannote::noteCount(choice, seen, *count);
  return found;
}

// The product and serial texts of an open device, where it has them.
void describeOpen(libusb_device_handle* handle, MPUSB_BOARD_RECORD* record) {
  libusb_device_descriptor descriptor;
  if (libusb_get_device_descriptor(libusb_get_device(handle), &descriptor) != 0) return;
  auto text = [handle](uint8_t index, char* field, size_t size) {
    if (index == 0 ||
        libusb_get_string_descriptor_ascii(handle, index, reinterpret_cast<unsigned char*>(field),
                                           static_cast<int>(size)) <= 0) {
      field[0] = '\0';
    }
  };
  text(descriptor.iProduct, record->product, sizeof record->product);
  text(descriptor.iSerialNumber, record->serial, sizeof record->serial);
}

namespace {

void markUnusable(MPUSB_BOARD_RECORD* record, int error) {
  record->state = error == LIBUSB_ERROR_ACCESS ? MPUSB_BOARD_NO_PERMISSION
                  : error == LIBUSB_ERROR_BUSY ? MPUSB_BOARD_BUSY
                                               : MPUSB_BOARD_FAILED;
  const char* cause = boardreport::causeOf(error);
  std::snprintf(record->reason, sizeof record->reason, "%s",
                cause != nullptr ? cause : libusb_strerror(error));
}

// A device's record as far as it can be opened and claimed: its texts, or why not.
void describeDevice(libusb_device* device, MPUSB_BOARD_RECORD* record) REQUIRES(tableLock) {
  libusb_device_descriptor descriptor{};
  libusb_get_device_descriptor(device, &descriptor);
  record->vendorId = descriptor.idVendor;
  record->productId = descriptor.idProduct;
  if (!boardreport::portPath(device, record->place, sizeof record->place)) record->place[0] = '?';
  if (libusb_device_handle* shared = openHandleOf(device)) {
    describeOpen(shared, record);
    return;
  }
  libusb_device_handle* handle = nullptr;
  int opened = libusb_open(device, &handle);
  if (opened != 0) {
    markUnusable(record, opened);
    return;
  }
  describeOpen(handle, record);
  // Claimed for a moment, without taking it from a kernel driver: busy if another has it.
  int claimed = libusb_claim_interface(handle, BOARD_INTERFACE);
  if (claimed == 0) {
    libusb_release_interface(handle, BOARD_INTERFACE);
  } else if (claimed == LIBUSB_ERROR_BUSY) {
    markUnusable(record, claimed);
  }
  libusb_close(handle);
}

// Whether the listed device is the one MPUSBAPI_DEVICE names, from its record.
bool recordChosen(const MPUSB_BOARD_RECORD& record, const DeviceChoice& choice) {
  switch (choice.kind) {
    case ChoiceKind::everyBoard:
      return true;
    case ChoiceKind::path:
      return std::strcmp(record.place, choice.value.data()) == 0;
    case ChoiceKind::serial:
      return std::strcmp(record.serial, choice.value.data()) == 0;
    case ChoiceKind::busid:
      return false;
  }
  return false;
}

void markNotChosen(MPUSB_BOARD_RECORD* record, bool choiceWorks) {
  record->instance = MPUSB_NOT_COUNTED;
  record->state = MPUSB_BOARD_NOT_CHOSEN;
  if (choiceWorks) {
    std::snprintf(record->reason, sizeof record->reason, "%s=%s names another board",
                  DEVICE_CHOICE_VARIABLE, std::getenv(DEVICE_CHOICE_VARIABLE));
    return;
  }
  MPUSB_SCAN_NOTE note;
  scannote::fill(&note, "", "");
  scannote::copyText(record->reason, note.text);
}

}  // namespace

// Lists every device that answers to the selector into records.
uint32_t listDevices(const DeviceSelector& selector, MPUSB_BOARD_RECORD* records, uint32_t capacity)
    REQUIRES(tableLock) {
  DeviceChoice choice;
  bool choiceWorks = scannote::readChoice(&choice, choosesBy, CHOICE_FORMS);
  libusb_device** list = deviceList();
  if (list == nullptr) return 0;
  uint32_t seen = 0;
  uint32_t counted = 0;
  for (libusb_device** entry = list; *entry != nullptr; ++entry) {
    if (!answers(*entry, selector)) continue;
    MPUSB_BOARD_RECORD record{};
    describeDevice(*entry, &record);
    if (choiceWorks && recordChosen(record, choice)) {
      record.instance = counted++;
    } else {
      markNotChosen(&record, choiceWorks);
    }
    if (records != nullptr && seen < capacity) records[seen] = record;
    ++seen;
  }
  libusb_free_device_list(list, 1);
  return seen;
}

}  // namespace libusbdriver

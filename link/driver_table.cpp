#include "link/driver_table.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "common/messages.h"
#include "common/narration.h"
#include "link/driver_choice.h"
#include "platform/library.h"

DriverTable usbDriver{};

namespace {
LibraryHandle driverLibrary = nullptr;
// Why the last load failed, copied at once: the system's own text is overwritten by the
// next call.
std::array<char, 1024> loadReason{};
}  // namespace

namespace {

template <auto Slot>
void storeEntry(LibrarySymbol symbol) {
  using Entry = std::remove_reference_t<decltype(usbDriver.*Slot)>;
  usbDriver.*Slot = reinterpret_cast<Entry>(symbol);
}

struct EntryRow {
  const char* name;
  void (*store)(LibrarySymbol);
};

// Looked up in this order; the library must export all of them.
constexpr EntryRow ENTRY_ROWS[] = {
    {"_MPUSBGetDLLVersion", storeEntry<&DriverTable::MPUSBGetDLLVersion>},
    {"_MPUSBGetDeviceCount", storeEntry<&DriverTable::MPUSBGetDeviceCount>},
    {"_MPUSBOpen", storeEntry<&DriverTable::MPUSBOpen>},
    {"_MPUSBWrite", storeEntry<&DriverTable::MPUSBWrite>},
    {"_MPUSBRead", storeEntry<&DriverTable::MPUSBRead>},
    {"_MPUSBReadInt", storeEntry<&DriverTable::MPUSBReadInt>},
    {"_MPUSBSetConfiguration", storeEntry<&DriverTable::MPUSBSetConfiguration>},
    {"_MPUSBGetStringDescriptor", storeEntry<&DriverTable::MPUSBGetStringDescriptor>},
    {"_MPUSBGetConfigurationDescriptor", storeEntry<&DriverTable::MPUSBGetConfigurationDescriptor>},
    {"_MPUSBGetDeviceDescriptor", storeEntry<&DriverTable::MPUSBGetDeviceDescriptor>},
    {"_MPUSBClose", storeEntry<&DriverTable::MPUSBClose>},
};

// Looked up after the eleven; a library may lack any of them, whose slot stays nullptr.
constexpr EntryRow OPTIONAL_ROWS[] = {
    {"_MPUSBWaitForDeviceChange", storeEntry<&DriverTable::MPUSBWaitForDeviceChange>},
    {"_MPUSBListBoards", storeEntry<&DriverTable::MPUSBListBoards>},
    {"_MPUSBDescribeHandle", storeEntry<&DriverTable::MPUSBDescribeHandle>},
    {"_MPUSBGetScanNote", storeEntry<&DriverTable::MPUSBGetScanNote>},
};

}  // namespace

DriverLoad fillDriverTable() {
  // Never released: the library stays loaded until the process ends.
  const char* choice = libraryChoice();
  LibraryHandle library =
      choice != nullptr ? loadChosenLibrary(choice, loadReason) : platformLoadLibrary("mpusbapi");
  if (library == nullptr) {
    if (choice == nullptr)
      std::snprintf(loadReason.data(), loadReason.size(), "%s", platformLibraryError());
    return DriverLoad::LibraryMissing;
  }
  driverLibrary = library;
  for (const EntryRow& row : ENTRY_ROWS) {
    LibrarySymbol symbol = platformFindSymbol(library, row.name);
    if (symbol == nullptr) {
      std::snprintf(loadReason.data(), loadReason.size(), "%s", platformLibraryError());
      return DriverLoad::EntryPointMissing;
    }
    row.store(symbol);
  }
  for (const EntryRow& row : OPTIONAL_ROWS) row.store(platformFindSymbol(library, row.name));
  return DriverLoad::Loaded;
}

bool driverLibraryPath(std::span<char> path) {
  return driverLibrary != nullptr && platformLibraryPath(driverLibrary, path);
}

unsigned driverLibraryVersion() {
  return usbDriver.MPUSBGetDLLVersion();
}

const char* driverLoadReason() {
  return loadReason.data();
}

void loadDriverLibrary() {
  DriverLoad load = fillDriverTable();
  std::array<char, 4096> path{};
  if (!driverLibraryPath(path)) std::snprintf(path.data(), path.size(), "mpusbapi");
  const char* choice = libraryChoice();
  switch (load) {
    case DriverLoad::Loaded:
      if (choice == nullptr) {
        narrate(Verbosity::Events, "driver library loaded: %s", path.data());
      } else {
        narrate(Verbosity::Events, "driver library loaded: %s (%s=%s)", path.data(),
                LIBRARY_CHOICE_VARIABLE, choice);
      }
      return;
    case DriverLoad::LibraryMissing:
      // A library that the user named and that cannot be loaded is a mistake to name.
      if (choice != nullptr) {
        warn("%s=%s cannot be loaded: %s", LIBRARY_CHOICE_VARIABLE, choice, loadReason.data());
      } else {
        narrate(Verbosity::Events, "driver library cannot be loaded: %s", loadReason.data());
      }
      // A library of another machine is a mistake a person can mend: said whatever
      // standard error is.
      if (*platformLibraryMismatch() != '\0')
        narrate(Verbosity::Hints, "%s", platformLibraryMismatch());
      printMessage(Message::LibraryMissing);
      break;
    case DriverLoad::EntryPointMissing:
      narrate(Verbosity::Events, "driver library %s lacks an entry point: %s", path.data(),
              loadReason.data());
      printMessage(Message::EntryPointMissing);
      break;
  }
  std::exit(-1);
}

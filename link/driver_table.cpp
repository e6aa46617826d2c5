#include "link/driver_table.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "common/messages.h"
#include "common/narration.h"
#include "platform/library.h"

DriverTable usbDriver{};

namespace {
LibraryHandle driverLibrary = nullptr;
}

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

}  // namespace

DriverLoad fillDriverTable() {
  // Never released: the library stays loaded until the process ends.
  LibraryHandle library = platformLoadLibrary("mpusbapi");
  if (library == nullptr) return DriverLoad::LibraryMissing;
  driverLibrary = library;
  for (const EntryRow& row : ENTRY_ROWS) {
    LibrarySymbol symbol = platformFindSymbol(library, row.name);
    if (symbol == nullptr) return DriverLoad::EntryPointMissing;
    row.store(symbol);
  }
  return DriverLoad::Loaded;
}

bool driverLibraryPath(std::span<char> path) {
  return driverLibrary != nullptr && platformLibraryPath(driverLibrary, path);
}

void loadDriverLibrary() {
  DriverLoad load = fillDriverTable();
  // Copied before the path is asked for, which may overwrite it.
  std::array<char, 512> error{};
  std::snprintf(error.data(), error.size(), "%s", platformLibraryError());
  std::array<char, 4096> path{};
  if (!driverLibraryPath(path)) std::snprintf(path.data(), path.size(), "mpusbapi");
  switch (load) {
    case DriverLoad::Loaded:
      narrate(Verbosity::Events, "driver library loaded: %s", path.data());
      return;
    case DriverLoad::LibraryMissing:
      narrate(Verbosity::Events, "driver library cannot be loaded: %s", error.data());
      // A library of another machine is a mistake a person can mend: said whatever
      // standard error is.
      if (*platformLibraryMismatch() != '\0')
        narrate(Verbosity::Hints, "%s", platformLibraryMismatch());
      printMessage(Message::LibraryMissing);
      break;
    case DriverLoad::EntryPointMissing:
      narrate(Verbosity::Events, "driver library %s lacks an entry point: %s", path.data(),
              error.data());
      printMessage(Message::EntryPointMissing);
      break;
  }
  std::exit(-1);
}

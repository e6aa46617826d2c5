// The driver library's entry points, loaded once at start. All USB traffic of the host
// goes through this table; tests install a fake board into it.
#pragma once

#include <cstdint>
#include <span>

#include "contracts/mpusbapi.h"

struct DriverTable {
  MPUSBGetDLLVersionFn MPUSBGetDLLVersion;
  MPUSBGetDeviceCountFn MPUSBGetDeviceCount;
  MPUSBOpenFn MPUSBOpen;
  MPUSBWriteFn MPUSBWrite;
  MPUSBReadFn MPUSBRead;
  MPUSBReadIntFn MPUSBReadInt;
  MPUSBSetConfigurationFn MPUSBSetConfiguration;
  MPUSBGetStringDescriptorFn MPUSBGetStringDescriptor;
  MPUSBGetConfigurationDescriptorFn MPUSBGetConfigurationDescriptor;
  MPUSBGetDeviceDescriptorFn MPUSBGetDeviceDescriptor;
  MPUSBCloseFn MPUSBClose;
  // Optional: nullptr where the library lacks them (the vendor's DLL does).
  MPUSBWaitForDeviceChangeFn MPUSBWaitForDeviceChange = nullptr;
  MPUSBListBoardsFn MPUSBListBoards = nullptr;
  MPUSBDescribeHandleFn MPUSBDescribeHandle = nullptr;
  MPUSBGetScanNoteFn MPUSBGetScanNote = nullptr;
};

extern DriverTable usbDriver;

enum class DriverLoad { Loaded, LibraryMissing, EntryPointMissing };

// Loads the driver library that MPUSBAPI_LIBRARY names, or "mpusbapi" by the system's
// search where it is unset, and fills usbDriver with all eleven entry points and those of
// the optional ones that the library has.
DriverLoad fillDriverTable();

// Why the last fillDriverTable failed: the files tried and what the system said.
const char* driverLoadReason();

// The file of the driver library that fillDriverTable loaded, with a terminating zero;
// false when none was loaded or the system cannot tell.
bool driverLibraryPath(std::span<char> path);

// The version that the loaded driver library reports; only after a fillDriverTable that
// returned Loaded.
unsigned driverLibraryVersion();

// Loads the driver library once; prints the failure's message and ends the program
// with exit status -1 when the library or an entry point is missing.
void loadDriverLibrary();

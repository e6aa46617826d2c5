// MPUSBAPI_LIBRARY: which driver library the host loads. "libusb" and "usbip" name the
// installed ones, found relative to the executable (in a build tree, drivers/libusb and
// drivers/usbip beside it); any other value is the library's file path.
#pragma once

#include <span>

#include "platform/library.h"

constexpr const char* LIBRARY_CHOICE_VARIABLE = "MPUSBAPI_LIBRARY";

// The setting, or nullptr where it is unset or empty and the system's search decides.
const char* libraryChoice();

// Loads the library that the setting names; nullptr when it cannot, with the reason (the
// files tried and what the system said) in `why`.
LibraryHandle loadChosenLibrary(const char* choice, std::span<char> why);

/*
 * Turns the driver setting into a loaded library. The caller passes a non-null result of
 * libraryChoice to loadChosenLibrary, which looks for it in a table of installed drivers and
 * otherwise loads it as a file path. The text in `why` counts only when the result is nullptr,
 * since a search that succeeds may have written there too.
 */
#include "link/driver_choice.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t PATH_SIZE = 4096;

// Where each installed driver lies from the executable's folder, as the build installs it.
struct InstalledDriver {
  const char* word;
  const char* fromExecutable;  // "" where this system installs none
};
constexpr InstalledDriver INSTALLED[] = {
    {"libusb", BRINEHOST_LIBUSB_FROM_BIN},
    {"usbip", BRINEHOST_USBIP_FROM_BIN},
};

// Tries the driver's file in the build tree's folder, then in the installed one.
LibraryHandle loadInstalled(const InstalledDriver& driver, std::span<char> why) {
  std::array<char, PATH_SIZE> folder{};
  std::array<char, 64> file{};
  if (!platformExecutableFolder(folder) || !platformLibraryFileName("mpusbapi", file)) {
    std::snprintf(why.data(), why.size(), "the executable's folder is not known");
    return nullptr;
  }
  // Both arrays share the index: for usbip, k = 0 tries drivers/usbip/ below the executable's
  // folder, and k = 1 the installed folder relative to it.
  const char* below[] = {"drivers/", ""};
  const char* named[] = {driver.word, driver.fromExecutable};
  int told = std::snprintf(why.data(), why.size(), "no driver library loads from");
  for (size_t k = 0; k < 2; ++k) {
    if (*named[k] == '\0') continue;
    std::array<char, PATH_SIZE> path{};
    int length = std::snprintf(path.data(), path.size(), "%s/%s%s/%s", folder.data(), below[k],
                               named[k], file.data());
    // A path cut short would name a different file, so it is skipped.
    if (length < 0 || static_cast<size_t>(length) >= path.size()) continue;
    if (LibraryHandle library = platformLoadLibraryFile(path.data())) return library;
    // `told` counts the untruncated length, so appending stops once `why` is full.
    if (told >= 0 && static_cast<size_t>(told) < why.size()) {
      told += std::snprintf(why.data() + told, why.size() - static_cast<size_t>(told), "%s %s",
                            k == 0 ? "" : " or", path.data());
    }
  }
  return nullptr;
}

}  // namespace

const char* libraryChoice() {
  const char* choice = std::getenv(LIBRARY_CHOICE_VARIABLE);
  return choice != nullptr && *choice != '\0' ? choice : nullptr;
}

LibraryHandle loadChosenLibrary(const char* choice, std::span<char> why) {
  // The match is exact, case included; "LIBUSB" is taken as a path.
  for (const InstalledDriver& driver : INSTALLED) {
    if (std::strcmp(choice, driver.word) == 0) return loadInstalled(driver, why);
  }
  LibraryHandle library = platformLoadLibraryFile(choice);
  if (library == nullptr) {
    std::snprintf(why.data(), why.size(), "%s (give libusb, usbip or the library's path)",
                  platformLibraryError());
  }
  return library;
}

#include "startup/information.h"

#include <array>
#include <cstdio>
#include <span>
#include <string_view>

#include "link/driver_table.h"
#include "platform/library.h"
#include "startup/command_line.h"

namespace {

constexpr std::string_view HELP_WORDS[] = {"--help", "-h"};
constexpr std::string_view VERSION_WORDS[] = {"--version", "-V"};
constexpr std::string_view LIST_WORDS[] = {"--list"};
constexpr std::string_view CHECK_WORD = "--check";
constexpr size_t LIBRARY_PATH_SIZE = 4096;
constexpr const char* VERSION_TEXT = "1.01";

bool isOneOf(std::string_view word, std::span<const std::string_view> choices) {
  for (std::string_view choice : choices) {
    if (word == choice) return true;
  }
  return false;
}

}  // namespace

constexpr const char* HELP_TEXT =
    "brinehost serves a PIC32 board on USB: it downloads the board's program from an\n"
    "Intel HEX or Motorola S-record file, and serves its console, files, arguments and\n"
    "SVF data until the board ends the run.\n"
    "\n"
    "Usage:\n"
    "  brinehost [-dev] pic32hex [arg1] [arg2] [arg3] [arg4]\n"
    "  NAME [-dev] [arg1] [arg2] [arg3] [arg4]   a copy named NAME serves NAME.hex\n"
    "  brinehost --help | -h                     this text\n"
    "  brinehost --version | -V                  the version and the driver library\n"
    "  brinehost --list                          the boards that the driver library sees\n"
    "  brinehost --check FILE [BASE]             read FILE as a download would, with no\n"
    "            board: its address ranges, the pages of the window at BASE (default\n"
    "            0x9D000000), the blocks a download sends, and every bad line as\n"
    "            FILE:LINE:COLUMN: error: REASON on standard error; exit status 0 for\n"
    "            a clean file, 1 otherwise\n"
    "\n"
    "  -dev      follow the board through resets, and offer a new download whenever\n"
    "            the hex file's last-write time has changed\n"
    "  pic32hex  the board's program; its name without extension (at most 63\n"
    "            characters) is the program name that the board is given\n"
    "  arg1-4    words for the board's program (21, 10, 10 and 10 bytes at most)\n"
    "\n"
    "Environment:\n"
    "  MPUSBAPI_SERVER    host:port of the USB/IP server for the USB/IP driver library\n"
    "                     (default 127.0.0.1:3240)\n"
    "  MPUSBAPI_DEVICE    which of several boards the driver library takes:\n"
    "                     serial=TEXT or path=BUS-PORTS (libusb), busid=ID (USB/IP)\n"
    "  MPUSBAPI_TRACE     a file that the driver library records every USB transfer in,\n"
    "                     a capture that Wireshark and tshark open\n"
    "  MPUSBAPI_LIBRARY   the driver library to load: libusb or usbip (the installed\n"
    "                     ones, beside this executable) or a library's path\n"
    "  BRINEHOST_VERBOSE  1: tell on standard error what happens, one line per event;\n"
    "                     2: and one line per request; 0: nothing at all, not even\n"
    "                     the line of a download that failed or the wait and progress\n"
    "                     lines of a terminal\n"
    "  BRINEHOST_WAIT     seconds to wait for a board; none by then ends brinehost\n"
    "                     with status 3 (default: wait without limit)\n"
    "  BRINEHOST_FILES    a folder that confines every file the board names\n"
    "\n"
    "Driver library (unless MPUSBAPI_LIBRARY names one):\n";

InformationRequest informationRequest(int wordCount, const char* const* words) {
  // Its file and base follow the word: runHexCheck judges how many there are.
  if (wordCount >= 2 && words[1] == CHECK_WORD && isOwnNameStart(words[0])) {
    return InformationRequest::Check;
  }
  if (wordCount != 2 || !isOwnNameStart(words[0])) return InformationRequest::None;
  if (isOneOf(words[1], HELP_WORDS)) return InformationRequest::Help;
  if (isOneOf(words[1], VERSION_WORDS)) return InformationRequest::Version;
  if (isOneOf(words[1], LIST_WORDS)) return InformationRequest::List;
  return InformationRequest::None;
}

void printHelp() {
  std::fputs(HELP_TEXT, stdout);
  std::string_view search = platformLibrarySearchText();
  while (!search.empty()) {
    size_t end = search.find('\n');
    std::string_view line = search.substr(0, end);
    std::printf("  %.*s\n", static_cast<int>(line.size()), line.data());
    search = end == std::string_view::npos ? std::string_view{} : search.substr(end + 1);
  }
}

void printVersion() {
  std::printf("brinehost %s\n", VERSION_TEXT);
  DriverLoad load = fillDriverTable();
  std::array<char, LIBRARY_PATH_SIZE> path{};
  const char* error = driverLoadReason();
  if (load == DriverLoad::LibraryMissing) {
    std::printf("driver library: cannot be loaded: %s\n", error);
    return;
  }
  if (!driverLibraryPath(path)) std::snprintf(path.data(), path.size(), "(path unknown)");
  std::printf("driver library: %s\n", path.data());
  if (load == DriverLoad::EntryPointMissing) {
    std::printf("driver library lacks an entry point: %s\n", error);
    return;
  }
  std::printf("_MPUSBGetDLLVersion: 0x%08X\n", driverLibraryVersion());
}

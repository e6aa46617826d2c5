#include "platform/library.h"

#include <windows.h>

#include <array>
#include <cstdint>
#include <cstdio>

#include "platform/win32/pe_machine.h"

namespace {

// The machine that this executable is built for.
#if defined(__aarch64__) || defined(_M_ARM64)
constexpr uint16_t OWN_MACHINE = PE_MACHINE_ARM64;
#elif defined(_WIN64)
constexpr uint16_t OWN_MACHINE = PE_MACHINE_AMD64;
#else
constexpr uint16_t OWN_MACHINE = PE_MACHINE_I386;
#endif

// The PE header lies within the first bytes of every DLL that a linker makes.
constexpr size_t HEAD_SIZE = 4096;

// What the last load found of another machine, "" when it found nothing of the kind: the
// whole line, and the file with its machine alone for the system's error code.
std::array<char, MAX_PATH + 256> mismatchText{};
std::array<char, MAX_PATH + 64> mismatchCause{};

// The machine that a file is built for; 0 when it cannot be read or is no PE file.
uint16_t fileMachine(const char* path) {
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  std::array<uint8_t, HEAD_SIZE> head;
  DWORD count = 0;
  BOOL read = ReadFile(file, head.data(), static_cast<DWORD>(head.size()), &count, nullptr);
  CloseHandle(file);
  return read != 0 ? peMachine(std::span<const uint8_t>(head.data(), count)) : 0;
}

// The zip whose brinehost.exe loads a DLL of this machine; nullptr when none does.
const char* zipFor(uint16_t machine) {
  if (machine == PE_MACHINE_I386) return "-windows-i686.zip";
  if (machine == PE_MACHINE_AMD64) return "-windows-x86_64.zip";
  return nullptr;
}

// A library that Windows refused as no image for this process: its machine, which the
// system's "error 193" leaves unsaid, and the release that loads it.
void explainBadFormat(const char* baseName) {
  std::array<char, MAX_PATH> path{};
  DWORD length =
      SearchPathA(nullptr, baseName, ".dll", static_cast<DWORD>(path.size()), path.data(), nullptr);
  if (length == 0 || length >= path.size()) return;
  uint16_t machine = fileMachine(path.data());
  const char* own = peMachineWords(OWN_MACHINE);
  const char* theirs = peMachineWords(machine);
  const char* zip = zipFor(machine);
  char* cause = mismatchCause.data();
  char* text = mismatchText.data();
  size_t size = mismatchText.size();
  // A file of no known machine, or of this one, is damaged or no DLL at all.
  if (theirs == nullptr || machine == OWN_MACHINE) {
    std::snprintf(cause, mismatchCause.size(), "%s is damaged or no DLL", path.data());
    std::snprintf(text, size, "%s (error 193); put a %s %s.dll in its place", cause, own, baseName);
    return;
  }
  std::snprintf(cause, mismatchCause.size(), "%s is a%s %s DLL", path.data(),
                machine == PE_MACHINE_ARM64 ? "n" : "", theirs);
  if (zip == nullptr) {
    std::snprintf(text, size,
                  "%s, which this %s brinehost.exe cannot load; put a %s %s.dll in its place",
                  cause, own, own, baseName);
  } else {
    std::snprintf(text, size,
                  "%s, which this %s brinehost.exe cannot load; take the %s brinehost.exe, from "
                  "the zip whose name ends in %s, or a %s %s.dll",
                  cause, own, theirs, zip, own, baseName);
  }
}

}  // namespace

LibraryHandle platformLoadLibrary(const char* baseName) {
  mismatchText[0] = '\0';
  mismatchCause[0] = '\0';
  HMODULE library = LoadLibraryA(baseName);
  if (library == nullptr && GetLastError() == ERROR_BAD_EXE_FORMAT) {
    explainBadFormat(baseName);
    // The system's own code stays the one that the load failed with.
    SetLastError(ERROR_BAD_EXE_FORMAT);
  }
  return reinterpret_cast<LibraryHandle>(library);
}

LibraryHandle platformLoadLibraryFile(const char* path) {
  // The altered search order takes the DLL's own folder for its dependencies.
  return reinterpret_cast<LibraryHandle>(
      LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}

bool platformLibraryFileName(const char* baseName, std::span<char> name) {
  int length = std::snprintf(name.data(), name.size(), "%s.dll", baseName);
  return length >= 0 && static_cast<size_t>(length) < name.size();
}

bool platformExecutableFolder(std::span<char> folder) {
  DWORD size = static_cast<DWORD>(folder.size());
  DWORD length = GetModuleFileNameA(nullptr, folder.data(), size);
  if (length == 0 || length >= size) return false;
  char* cut = nullptr;
  for (char* p = folder.data(); *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') cut = p;
  }
  if (cut == nullptr) return false;
  *cut = '\0';
  return true;
}

LibrarySymbol platformFindSymbol(LibraryHandle library, const char* name) {
  return reinterpret_cast<LibrarySymbol>(GetProcAddress(reinterpret_cast<HMODULE>(library), name));
}

bool platformLibraryPath(LibraryHandle library, std::span<char> path) {
  DWORD size = static_cast<DWORD>(path.size());
  DWORD length = GetModuleFileNameA(reinterpret_cast<HMODULE>(library), path.data(), size);
  return length > 0 && length < size;
}

const char* platformLibraryError() {
  static std::array<char, MAX_PATH + 96> text;
  auto code = static_cast<unsigned long>(GetLastError());
  if (code == ERROR_BAD_EXE_FORMAT && mismatchCause[0] != '\0') {
    std::snprintf(text.data(), text.size(), "error %lu: %s", code, mismatchCause.data());
  } else {
    std::snprintf(text.data(), text.size(), "error %lu", code);
  }
  return text.data();
}

const char* platformLibraryMismatch() {
  return mismatchText.data();
}

const char* platformLibrarySearchText() {
  return "mpusbapi.dll, searched beside the executable first, then in the system's\n"
         "folders, the working folder and the PATH folders.";
}

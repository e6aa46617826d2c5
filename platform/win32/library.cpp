#include "platform/library.h"

#include <windows.h>

#include <cstdio>

LibraryHandle platformLoadLibrary(const char* baseName) {
  return reinterpret_cast<LibraryHandle>(LoadLibraryA(baseName));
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
  static char text[32];
  std::snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(GetLastError()));
  return text;
}

const char* platformLibrarySearchText() {
  return "mpusbapi.dll, searched beside the executable first, then in the system's\n"
         "folders, the working folder and the PATH folders.";
}

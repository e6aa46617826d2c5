#include "platform/library.h"

#include <windows.h>

#include <cstdio>

LibraryHandle platformLoadLibrary(const char* baseName) {
  return reinterpret_cast<LibraryHandle>(LoadLibraryA(baseName));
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

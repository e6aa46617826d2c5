#include "platform/library.h"

#include <windows.h>

LibraryHandle platformLoadLibrary(const char* baseName) {
  return reinterpret_cast<LibraryHandle>(LoadLibraryA(baseName));
}

LibrarySymbol platformFindSymbol(LibraryHandle library, const char* name) {
  return reinterpret_cast<LibrarySymbol>(GetProcAddress(reinterpret_cast<HMODULE>(library), name));
}

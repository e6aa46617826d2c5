#include "platform/library.h"

#include <dlfcn.h>

#include <cstdio>

LibraryHandle platformLoadLibrary(const char* baseName) {
#if defined(__APPLE__)
  const char* format = "lib%s.dylib";
#else
  const char* format = "lib%s.so";
#endif
  char fileName[256];
  if (std::snprintf(fileName, sizeof fileName, format, baseName) >=
      static_cast<int>(sizeof fileName)) {
    return nullptr;
  }
  // A bare file name makes dlopen search the library path variable, the executable's
  // run path and the system's folders, as the dynamic linker does for any library.
  return dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
}

LibrarySymbol platformFindSymbol(LibraryHandle library, const char* name) {
  return reinterpret_cast<LibrarySymbol>(dlsym(library, name));
}

#include "platform/library.h"

#include <dlfcn.h>
#include <unistd.h>
#if defined(__linux__) || defined(__FreeBSD__)
#include <link.h>
#endif

#include <cstdio>
#include <cstring>

bool platformLibraryFileName(const char* baseName, std::span<char> name) {
#if defined(__APPLE__)
  const char* format = "lib%s.dylib";
#else
  const char* format = "lib%s.so";
#endif
  int length = std::snprintf(name.data(), name.size(), format, baseName);
  return length >= 0 && static_cast<size_t>(length) < name.size();
}

LibraryHandle platformLoadLibrary(const char* baseName) {
  char fileName[256];
  if (!platformLibraryFileName(baseName, fileName)) return nullptr;
  // A bare file name makes dlopen search the library path variable, the executable's
  // run path and the system's folders, as the dynamic linker does for any library.
  return dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
}

LibraryHandle platformLoadLibraryFile(const char* path) {
  // A name with a slash is taken as the file itself, never searched for.
  if (std::strchr(path, '/') != nullptr) return dlopen(path, RTLD_NOW | RTLD_LOCAL);
  char relative[4096];
  int length = std::snprintf(relative, sizeof relative, "./%s", path);
  if (length < 0 || static_cast<size_t>(length) >= sizeof relative) return nullptr;
  return dlopen(relative, RTLD_NOW | RTLD_LOCAL);
}

bool platformExecutableFolder(std::span<char> folder) {
#if defined(__linux__)
  ssize_t length = readlink("/proc/self/exe", folder.data(), folder.size());
  if (length <= 0 || static_cast<size_t>(length) >= folder.size()) return false;
  folder[static_cast<size_t>(length)] = '\0';
  char* slash = std::strrchr(folder.data(), '/');
  if (slash == nullptr) return false;
  *(slash == folder.data() ? slash + 1 : slash) = '\0';
  return true;
#else
  (void)folder;
  return false;
#endif
}

LibrarySymbol platformFindSymbol(LibraryHandle library, const char* name) {
  return reinterpret_cast<LibrarySymbol>(dlsym(library, name));
}

bool platformLibraryPath(LibraryHandle library, std::span<char> path) {
#if defined(__linux__) || defined(__FreeBSD__)
  link_map* map = nullptr;
  if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) {
    return false;
  }
  size_t length = std::strlen(map->l_name);
  if (length == 0 || length >= path.size()) return false;
  std::memcpy(path.data(), map->l_name, length + 1);
  return true;
#else
  (void)library;
  (void)path;
  return false;
#endif
}

const char* platformLibraryError() {
  const char* error = dlerror();
  return error != nullptr ? error : "";
}

// The dynamic linker passes over a library of another machine and searches on, so the
// load fails as for a library not there, which dlerror words.
const char* platformLibraryMismatch() {
  return "";
}

const char* platformLibrarySearchText() {
#if defined(__APPLE__)
  return "libmpusbapi.dylib, searched in the DYLD_LIBRARY_PATH folders, then beside the\n"
         "executable and in its ../lib, then in the system's folders.";
#else
  return "libmpusbapi.so, searched in the LD_LIBRARY_PATH folders, then beside the\n"
         "executable, in its ../lib and in the installed libusb driver's folder, then\n"
         "in the system's folders.";
#endif
}

#include "platform/files.h"

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <windows.h>

#include <array>
#include <cstring>

static_assert(FILE_OPEN_RDONLY == _O_RDONLY && FILE_OPEN_WRONLY == _O_WRONLY &&
              FILE_OPEN_RDWR == _O_RDWR && FILE_OPEN_APPEND == _O_APPEND &&
              FILE_OPEN_CREAT == _O_CREAT && FILE_OPEN_TRUNC == _O_TRUNC &&
              FILE_OPEN_BINARY == _O_BINARY);

namespace {

void ignoreInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned, uintptr_t) {}

// The C library ends the process on a descriptor that is not open unless a handler takes
// the report; the board's bad descriptor must fail with -1 instead.
void keepBadDescriptorsFromEndingTheProcess() {
  static const bool installed = [] {
    _set_invalid_parameter_handler(ignoreInvalidParameter);
    return true;
  }();
  (void)installed;
}

constexpr size_t PATH_BUFFER_SIZE = 1024;
using PathBuffer = std::array<char, PATH_BUFFER_SIZE>;

// The confining folder twice: as a full name to which the board's names are joined, and as
// the system's final name (links and junctions resolved) against which results are held.
PathBuffer folderPrefix{};
PathBuffer folderFinal{};
bool confined = false;
bool namesRefused = false;

bool finalNameOfHandle(HANDLE handle, PathBuffer& name) {
  DWORD length = GetFinalPathNameByHandleA(handle, name.data(), static_cast<DWORD>(name.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  return length > 0 && length < name.size();
}

// False also for what has no final name, such as CON or NUL.
bool finalNameOf(const char* path, PathBuffer& name) {
  HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool known = finalNameOfHandle(handle, name);
  CloseHandle(handle);
  return known;
}

bool insideFolder(const PathBuffer& name) {
  size_t length = std::strlen(folderFinal.data());
  if (_strnicmp(name.data(), folderFinal.data(), length) != 0) return false;
  return name[length] == '\\' || name[length] == '\0' || folderFinal[length - 1] == '\\';
}

// Relative, without a drive or a stream, and no `..` that climbs above where it starts.
bool staysBelow(const char* name) {
  if (name[0] == '\0' || name[0] == '\\' || name[0] == '/' || std::strchr(name, ':') != nullptr)
    return false;
  int depth = 0;
  for (const char* part = name; *part != '\0';) {
    size_t length = std::strcspn(part, "\\/");
    if (length == 2 && part[0] == '.' && part[1] == '.') {
      if (--depth < 0) return false;
    } else if (length > 0 && !(length == 1 && part[0] == '.')) {
      ++depth;
    }
    part += length;
    part += std::strspn(part, "\\/");
  }
  return true;
}

// The board's name joined to the confining folder, proved to lie inside it: the file
// itself, or the folder that is to hold it when it does not exist yet.
bool confinedName(const char* name, PathBuffer& full) {
  if (!staysBelow(name)) return false;
  PathBuffer joined{};
  int length = std::snprintf(joined.data(), joined.size(), "%s\\%s", folderPrefix.data(), name);
  if (length <= 0 || static_cast<size_t>(length) >= joined.size()) return false;
  char* filePart = nullptr;
  DWORD fullLength =
      GetFullPathNameA(joined.data(), static_cast<DWORD>(full.size()), full.data(), &filePart);
  if (fullLength == 0 || fullLength >= full.size()) return false;
  PathBuffer real{};
  if (finalNameOf(full.data(), real)) return insideFolder(real);
  DWORD error = GetLastError();
  if ((error != ERROR_FILE_NOT_FOUND) || filePart == nullptr || filePart == full.data())
    return false;
  PathBuffer holder = full;
  holder[static_cast<size_t>(filePart - full.data()) - 1] = '\0';
  return finalNameOf(holder.data(), real) && insideFolder(real);
}

// The name that the system is to open: the board's own, or its confined form.
const char* systemName(const char* name, PathBuffer& full) {
  if (namesRefused) return nullptr;
  if (!confined) return name;
  return confinedName(name, full) ? full.data() : nullptr;
}

struct FileIdentity {
  DWORD volume;
  DWORD indexHigh;
  DWORD indexLow;
};

bool identityOf(HANDLE handle, FileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return false;
  identity = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

// The final name leads to the handle's own file still; the name's own last link is not
// followed where the system can tell one.
bool nameLeadsTo(const PathBuffer& name, HANDLE handle) {
  HANDLE again = CreateFileA(name.data(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (again == INVALID_HANDLE_VALUE) return false;
  FileIdentity opened{}, named{};
  bool same = identityOf(handle, opened) && identityOf(again, named) &&
              opened.volume == named.volume && opened.indexHigh == named.indexHigh &&
              opened.indexLow == named.indexLow;
  CloseHandle(again);
  return same;
}

// An open descriptor still inside the confining folder, as a link swapped in since the
// check could have moved it. Where the system works a handle's final name out from the
// name it was opened by (Wine does), a swap during the open can lend the handle an inside
// name: that name must still lead to the very file.
bool descriptorInside(int descriptor) {
  if (!confined) return true;
  PathBuffer real{};
  auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
  return handle != INVALID_HANDLE_VALUE && finalNameOfHandle(handle, real) && insideFolder(real) &&
         nameLeadsTo(real, handle);
}

}  // namespace

bool platformConfineFiles(const char* folder) {
  confined = false;
  namesRefused = false;
  if (folder == nullptr) return true;
  confined = true;
  DWORD length = GetFullPathNameA(folder, static_cast<DWORD>(folderPrefix.size()),
                                  folderPrefix.data(), nullptr);
  namesRefused = length == 0 || length >= folderPrefix.size() ||
                 !finalNameOf(folderPrefix.data(), folderFinal);
  return !namesRefused;
}

int platformOpenFile(const char* name, int flags) {
  keepBadDescriptorsFromEndingTheProcess();
  PathBuffer full{};
  const char* opened = systemName(name, full);
  if (opened == nullptr) return -1;
  // A link swapped in after the check of the name leads the open elsewhere: a confined
  // file is truncated only once its handle's final name is proved to lie inside.
  // Truncation by handle needs write access, which _O_TRUNC asks for in any case.
  bool truncate = confined && (flags & _O_TRUNC) != 0;
  int openFlags = flags;
  if (truncate) {
    openFlags &= ~_O_TRUNC;
    if ((openFlags & (_O_WRONLY | _O_RDWR)) == _O_RDONLY) openFlags |= _O_RDWR;
  }
  int descriptor = _open(opened, openFlags, _S_IREAD | _S_IWRITE);
  if (descriptor < 0) return -1;
  if (!descriptorInside(descriptor) || (truncate && _chsize_s(descriptor, 0) != 0)) {
    _close(descriptor);
    return -1;
  }
  return descriptor;
}

std::FILE* platformOpenRegularFile(const char* name) {
  PathBuffer full{};
  const char* opened = systemName(name, full);
  if (opened == nullptr) return nullptr;
  std::FILE* file = std::fopen(opened, "r");
  if (file == nullptr) return nullptr;
  struct _stat64 info {};
  // Devices such as CON would hold a reading job for good.
  if (_fstat64(_fileno(file), &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG ||
      !descriptorInside(_fileno(file))) {
    std::fclose(file);
    return nullptr;
  }
  return file;
}

int platformCloseFile(int descriptor) {
  keepBadDescriptorsFromEndingTheProcess();
  return _close(descriptor);
}

int32_t platformReadFile(int descriptor, void* buffer, uint32_t length) {
  keepBadDescriptorsFromEndingTheProcess();
  return _read(descriptor, buffer, length);
}

int32_t platformWriteFile(int descriptor, const void* buffer, uint32_t length) {
  keepBadDescriptorsFromEndingTheProcess();
  return _write(descriptor, buffer, length);
}

int32_t platformSeekFile(int descriptor, int32_t offset, int32_t origin) {
  keepBadDescriptorsFromEndingTheProcess();
  return _lseek(descriptor, offset, origin);
}

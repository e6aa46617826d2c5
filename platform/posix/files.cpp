#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <limits>

#include "platform/posix/path_resolution.h"

namespace {

constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;
constexpr uint8_t CTRL_Z = 0x1A;

// Descriptors that the board may use: 0, 1, 2 and those it opened. Any other descriptor of
// the process (the USB link's own, a stream of the host) is out of the board's reach, as
// the C library's descriptors are apart from the system's handles on Windows.
constexpr int DESCRIPTOR_TABLE_SIZE = 1024;

struct DescriptorState {
  bool usable = false;
  bool text = false;
  bool atEnd = false;  // a Ctrl+Z ended the data; reads give nothing until a seek
  int16_t held = -1;   // a byte read ahead where the descriptor cannot seek back
};

std::array<DescriptorState, DESCRIPTOR_TABLE_SIZE> descriptors = [] {
  std::array<DescriptorState, DESCRIPTOR_TABLE_SIZE> table{};
  for (int standard = 0; standard <= 2; ++standard) table[standard].usable = true;
  return table;
}();

// Where the board's names start. A confining folder that could not be opened refuses
// every name rather than fall back to the whole disk.
NameRoot nameRoot{AT_FDCWD, false};
bool namesRefused = false;

// Text translation stages written LF-expanded bytes through this many at a time.
constexpr size_t TEXT_WRITE_STAGE = 1024;

DescriptorState* usableState(int descriptor) {
  if (descriptor < 0 || descriptor >= DESCRIPTOR_TABLE_SIZE || !descriptors[descriptor].usable) {
    errno = EBADF;
    return nullptr;
  }
  return &descriptors[descriptor];
}

ssize_t readRaw(int descriptor, uint8_t* buffer, size_t length) {
  ssize_t count;
  do {
    count = ::read(descriptor, buffer, length);
  } while (count < 0 && errno == EINTR);
  return count;
}

// Writes all bytes unless the system refuses; gives the count written, or -1 when none.
ssize_t writeRaw(int descriptor, const uint8_t* bytes, size_t length) {
  size_t written = 0;
  while (written < length) {
    ssize_t count = ::write(descriptor, bytes + written, length - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return written > 0 ? static_cast<ssize_t>(written) : -1;
    written += static_cast<size_t>(count);
  }
  return static_cast<ssize_t>(written);
}

// Translates `count` raw bytes in place; gives the count that the board receives.
size_t translateTextInPlace(int descriptor, DescriptorState& state, uint8_t* bytes, size_t count) {
  size_t out = 0;
  for (size_t in = 0; in < count; ++in) {
    uint8_t byte = bytes[in];
    if (byte == CTRL_Z) {
      state.atEnd = true;
      return out;
    }
    if (byte != CR) {
      bytes[out++] = byte;
      continue;
    }
    if (in + 1 < count) {
      if (bytes[in + 1] == LF) {
        bytes[out++] = LF;
        ++in;
      } else {
        bytes[out++] = CR;
      }
      continue;
    }
    // The CR ends what was read: the next byte of the file decides.
    uint8_t next = 0;
    if (readRaw(descriptor, &next, 1) == 1) {
      if (next == LF) {
        bytes[out++] = LF;
        continue;
      }
      if (::lseek(descriptor, -1, SEEK_CUR) < 0) state.held = next;
    }
    bytes[out++] = CR;
  }
  return out;
}

// FIFOs and sockets stay non-blocking: their other end may be this very descriptor, and a
// read or write would then wait for good. Every other file reads and writes as it always
// did, a terminal's read waiting for the user's line.
bool settleBlockingMode(int descriptor) {
  struct stat info {};
  if (::fstat(descriptor, &info) != 0) return false;
  if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) return true;
  int status = ::fcntl(descriptor, F_GETFL);
  return status >= 0 && ::fcntl(descriptor, F_SETFL, status & ~O_NONBLOCK) == 0;
}

// Takes back the byte just written at the end of a regular file; false where it cannot.
bool takeBackLastByte(int descriptor) {
  off_t end = ::lseek(descriptor, 0, SEEK_CUR);
  struct stat info {};
  if (end <= 0 || ::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size != end) {
    return false;
  }
  return ::ftruncate(descriptor, end - 1) == 0 && ::lseek(descriptor, end - 1, SEEK_SET) == end - 1;
}

// A standard descriptor that the board closes keeps its number, the null device in its
// place: the next descriptor that the process opens (a new pass's USB link) must never
// become the board's console.
int closeStandardDescriptor(int descriptor) {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return -1;
  int result;
  do {
    result = ::dup2(null, descriptor);
  } while (result < 0 && errno == EINTR);
  ::close(null);
  if (result != descriptor) return -1;
  descriptors[descriptor] = {};
  return 0;
}

}  // namespace

bool platformConfineFiles(const char* folder) {
  if (nameRoot.beneath) ::close(nameRoot.folder);
  nameRoot = {AT_FDCWD, false};
  namesRefused = false;
  if (folder == nullptr) return true;
  int descriptor = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) {
    namesRefused = true;
    return false;
  }
  nameRoot = {descriptor, true};
  return true;
}

int platformOpenFile(const char* name, int flags) {
  int access = flags & (FILE_OPEN_WRONLY | FILE_OPEN_RDWR);
  int systemFlags = access == FILE_OPEN_WRONLY ? O_WRONLY
                    : access == FILE_OPEN_RDWR ? O_RDWR
                                               : O_RDONLY;
  if (flags & FILE_OPEN_APPEND) systemFlags |= O_APPEND;
  if (flags & FILE_OPEN_CREAT) systemFlags |= O_CREAT;
  if (flags & FILE_OPEN_TRUNC) systemFlags |= O_TRUNC;
  if (namesRefused) {
    errno = EACCES;
    return -1;
  }
  // The open never waits: a FIFO without its other end, or a device waiting for a line,
  // would hold the request loop for good; a FIFO that nobody reads is refused. A terminal
  // that the board opens never becomes the host's controlling terminal, whose hangup would
  // end the host. 0666: the umask takes off what the user does not give away.
  systemFlags |= O_NOCTTY;
  int descriptor = openResolved(nameRoot, name, systemFlags | O_NONBLOCK, 0666);
  // Only a lease that another program holds refuses a non-blocking open so; its breaking
  // waits no longer than the system's lease-break time.
  if (descriptor < 0 && errno == EAGAIN)
    descriptor = openResolved(nameRoot, name, systemFlags, 0666);
  if (descriptor < 0) return -1;
  if (descriptor >= DESCRIPTOR_TABLE_SIZE || !settleBlockingMode(descriptor)) {
    ::close(descriptor);
    errno = descriptor >= DESCRIPTOR_TABLE_SIZE ? EMFILE : EIO;
    return -1;
  }
  descriptors[descriptor] = {true, (flags & FILE_OPEN_BINARY) == 0, false, -1};
  return descriptor;
}

std::FILE* platformOpenRegularFile(const char* name) {
  if (namesRefused) {
    errno = EACCES;
    return nullptr;
  }
  // Without O_NONBLOCK a FIFO that nobody writes would hold the open for good.
  int descriptor = openResolved(nameRoot, name, O_RDONLY | O_NONBLOCK, 0);
  if (descriptor < 0) return nullptr;
  struct stat info {};
  if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode) ||
      ::fcntl(descriptor, F_SETFL, 0) != 0) {
    ::close(descriptor);
    errno = EINVAL;
    return nullptr;
  }
  std::FILE* file = ::fdopen(descriptor, "r");
  if (file == nullptr) ::close(descriptor);
  return file;
}

int platformCloseFile(int descriptor) {
  if (usableState(descriptor) == nullptr) return -1;
  if (descriptor <= 2) return closeStandardDescriptor(descriptor);
  // The descriptor is released even when close reports an error.
  descriptors[descriptor] = {};
  return ::close(descriptor) == 0 ? 0 : -1;
}

int32_t platformReadFile(int descriptor, void* buffer, uint32_t length) {
  DescriptorState* state = usableState(descriptor);
  if (state == nullptr) return -1;
  auto* bytes = static_cast<uint8_t*>(buffer);
  if (!state->text) {
    return length == 0 ? 0 : static_cast<int32_t>(readRaw(descriptor, bytes, length));
  }
  if (length == 0 || state->atEnd) return 0;
  size_t count = 0;
  if (state->held >= 0) {
    bytes[count++] = static_cast<uint8_t>(state->held);
    state->held = -1;
  }
  if (count < length) {
    ssize_t got = readRaw(descriptor, bytes + count, length - count);
    if (got < 0 && count == 0) return -1;
    if (got > 0) count += static_cast<size_t>(got);
  }
  return static_cast<int32_t>(translateTextInPlace(descriptor, *state, bytes, count));
}

int32_t platformWriteFile(int descriptor, const void* buffer, uint32_t length) {
  DescriptorState* state = usableState(descriptor);
  if (state == nullptr) return -1;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  if (length == 0) return 0;
  if (!state->text) return static_cast<int32_t>(writeRaw(descriptor, bytes, length));

  std::array<uint8_t, TEXT_WRITE_STAGE> stage;
  uint32_t done = 0;  // source bytes whose translation reached the file
  while (done < length) {
    size_t staged = 0;
    uint32_t taken = done;
    while (taken < length && staged + 2 <= stage.size()) {
      if (bytes[taken] == LF) stage[staged++] = CR;
      stage[staged++] = bytes[taken++];
    }
    ssize_t count = writeRaw(descriptor, stage.data(), staged);
    if (count == static_cast<ssize_t>(staged)) {
      done = taken;
      continue;
    }
    // Refused part way: a CR whose LF did not follow is taken back, so that the file never
    // ends in half a line end; then count the source bytes whose translation went out whole.
    if (count > 0 && static_cast<size_t>(count) < staged && stage[count - 1] == CR &&
        stage[count] == LF && takeBackLastByte(descriptor)) {
      --count;
    }
    for (size_t out = 0; count > 0 && done < taken; ++done) {
      out += bytes[done] == LF ? 2 : 1;
      if (out > static_cast<size_t>(count)) break;
    }
    return done > 0 ? static_cast<int32_t>(done) : -1;
  }
  return static_cast<int32_t>(done);
}

int32_t platformSeekFile(int descriptor, int32_t offset, int32_t origin) {
  DescriptorState* state = usableState(descriptor);
  if (state == nullptr) return -1;
  // Linux knows further origins (SEEK_DATA, SEEK_HOLE) that the board never means.
  if (origin != FILE_SEEK_SET && origin != FILE_SEEK_CUR && origin != FILE_SEEK_END) {
    errno = EINVAL;
    return -1;
  }
  int whence = origin == FILE_SEEK_SET ? SEEK_SET : origin == FILE_SEEK_CUR ? SEEK_CUR : SEEK_END;
  off_t before = ::lseek(descriptor, 0, SEEK_CUR);
  if (before < 0) return -1;
  off_t position = ::lseek(descriptor, offset, whence);
  if (position < 0) return -1;
  // The board's position is a signed 32-bit number: a seek beyond it fails where it stood,
  // so that repeated seeks cannot carry the position ever further.
  if (position > std::numeric_limits<int32_t>::max()) {
    ::lseek(descriptor, before, SEEK_SET);
    errno = EOVERFLOW;
    return -1;
  }
  state->atEnd = false;
  state->held = -1;
  return static_cast<int32_t>(position);
}

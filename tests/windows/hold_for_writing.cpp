// hold-for-writing FILE WRITE RELEASE: a Windows program that holds FILE open for writing,
// as a build tool does while it writes a hex file. Once a file named WRITE appears it
// writes FILE's bytes anew (its last-write time changes, its contents do not); once a
// file named RELEASE appears it closes FILE and ends. Each wait ends after two minutes.
// Prints "holding", "written" and "released" as it gets there.
#include <windows.h>

#include <array>
#include <cstdio>

namespace {

constexpr DWORD POLL_MS = 20;
constexpr DWORD LIMIT_MS = 120000;

void waitForFile(const char* path) {
  for (DWORD waited = 0; GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES && waited < LIMIT_MS;
       waited += POLL_MS) {
    Sleep(POLL_MS);
  }
}

void say(const char* what) {
  std::puts(what);
  std::fflush(stdout);
}

// Reads the whole file and writes the same bytes back from its start.
bool rewrite(HANDLE file) {
  static std::array<char, 1 << 16> bytes;
  DWORD length = 0;
  if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return false;
  if (!ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &length, nullptr)) {
    return false;
  }
  DWORD written = 0;
  if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return false;
  return WriteFile(file, bytes.data(), length, &written, nullptr) && written == length &&
         FlushFileBuffers(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: hold-for-writing FILE WRITE RELEASE\n", stderr);
    return 2;
  }
  // Others may read and write it meanwhile, as most build tools allow.
  HANDLE file = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold-for-writing: cannot open %s (%lu)\n", argv[1], GetLastError());
    return 1;
  }
  say("holding");
  waitForFile(argv[2]);
  if (!rewrite(file)) {
    std::fprintf(stderr, "hold-for-writing: cannot write %s (%lu)\n", argv[1], GetLastError());
    CloseHandle(file);
    return 1;
  }
  say("written");
  waitForFile(argv[3]);
  CloseHandle(file);
  say("released");
  return 0;
}

// The Windows side of BRINEHOST_FILES, run under Wine by scripts/windows-smoke.sh: names
// inside the confining folder open, names that leave it (drives, roots, `..`, devices,
// streams) are refused, and nothing is created outside it. Takes an empty folder; exit
// status 0 when every case holds.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/files.h"

namespace {

struct Case {
  const char* name;
  int flags;
  bool opens;
};

constexpr int READ = FILE_OPEN_RDONLY;
constexpr int CREATE = FILE_OPEN_WRONLY | FILE_OPEN_CREAT;

constexpr Case CASES[] = {
    {"inside.txt", READ, true},
    {"sub\\..\\inside.txt", READ, true},
    {"sub/../inside.txt", READ, true},
    {".\\sub\\deeper.txt", READ, true},
    {"..\\outside.txt", READ, false},
    {"../outside.txt", READ, false},
    {"sub\\..\\..\\outside.txt", READ, false},
    {"C:\\windows\\win.ini", READ, false},
    {"\\windows\\win.ini", READ, false},
    {"C:inside.txt", READ, false},
    {"\\\\.\\CON", READ, false},
    {"CON", READ, false},
    {"NUL", READ, false},
    {"inside.txt:stream", READ, false},
    {"", READ, false},
    {"made.txt", CREATE, true},
    {"..\\made.txt", CREATE, false},
};

bool writeFile(const std::string& path, const char* text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  std::fputs(text, file);
  return std::fclose(file) == 0;
}

bool exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string work = argv[1];
  std::string box = work + "\\box";
  if (!CreateDirectoryA(box.c_str(), nullptr) ||
      !CreateDirectoryA((box + "\\sub").c_str(), nullptr) ||
      !writeFile(box + "\\inside.txt", "inside") ||
      !writeFile(box + "\\sub\\deeper.txt", "deeper") ||
      !writeFile(work + "\\outside.txt", "outside") || !platformConfineFiles(box.c_str())) {
    std::printf("FAILED: setting up %s\n", box.c_str());
    return 1;
  }
  int failures = 0;
  for (const Case& c : CASES) {
    int descriptor = platformOpenFile(c.name, c.flags);
    std::FILE* stream = c.flags == READ ? platformOpenRegularFile(c.name) : nullptr;
    bool opened = descriptor >= 0;
    if (descriptor >= 0) platformCloseFile(descriptor);
    if (stream != nullptr) std::fclose(stream);
    if (opened != c.opens || (c.flags == READ && (stream != nullptr) != c.opens)) {
      std::printf("FAILED: \"%s\" %s\n", c.name, opened ? "opened" : "refused");
      ++failures;
    }
  }
  if (exists(work + "\\made.txt") || !exists(box + "\\made.txt")) {
    std::printf("FAILED: made.txt created outside the folder, or not inside it\n");
    ++failures;
  }
  if (platformConfineFiles((work + "\\missing").c_str()) ||
      platformOpenFile("inside.txt", READ) >= 0) {
    std::printf("FAILED: a folder that cannot be opened must refuse every name\n");
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}

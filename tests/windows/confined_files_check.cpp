// The Windows side of BRINEHOST_FILES, run under Wine by scripts/windows-smoke.sh: names
// inside the confining folder open, names that leave it (drives, roots, `..`, devices,
// streams) are refused, and nothing is created outside it. Takes an empty folder; exit
// status 0 when every case holds. With "race" after the folder, the swapped-link race
// below.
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

long long sizeOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

constexpr int RACE_ATTEMPTS = 3000;
// Windows works a handle's final name out from the handle, so no truncation may reach the
// outside file there. Wine works it out from the name as the file is opened, and a swap
// at that very moment still slips through a few times in thousands (0 to 16 of 3000 here,
// against some 300 when the open truncated before the check).
constexpr int RACE_TOLERANCE = RACE_ATTEMPTS / 50;

// With "race": another program turns box\victim.txt from a plain file into a link to
// outside.txt and back, over and over (Wine makes no links of its own), while the board
// opens it for truncation; the outside file must not be truncated.
int truncationsThroughASwappedLink(const std::string& work) {
  const std::string outside = work + "\\outside.txt";
  if (!platformConfineFiles((work + "\\box").c_str())) {
    std::printf("FAILED: confining to %s\\box\n", work.c_str());
    return 1;
  }
  int truncations = 0, opened = 0;
  for (int attempt = 0; attempt < RACE_ATTEMPTS; ++attempt) {
    int descriptor = platformOpenFile("victim.txt", FILE_OPEN_WRONLY | FILE_OPEN_TRUNC);
    if (descriptor >= 0) {
      ++opened;
      platformCloseFile(descriptor);
    }
    if (sizeOf(outside) == 0) {
      ++truncations;
      writeFile(outside, "outside");
    }
  }
  bool held = truncations <= RACE_TOLERANCE;
  std::printf("%s: %d of %d truncating opens truncated the outside file (%d opened)\n",
              held ? "passed" : "FAILED", truncations, RACE_ATTEMPTS, opened);
  return held ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[2]) == "race") return truncationsThroughASwappedLink(argv[1]);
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
  // Truncation inside still works, also with read-only access as the C library allows.
  for (int access : {FILE_OPEN_WRONLY, FILE_OPEN_RDONLY}) {
    int descriptor = -1;
    if (writeFile(box + "\\full.txt", "data"))
      descriptor = platformOpenFile("full.txt", access | FILE_OPEN_TRUNC);
    if (descriptor >= 0) platformCloseFile(descriptor);
    if (descriptor < 0 || sizeOf(box + "\\full.txt") != 0) {
      std::printf("FAILED: \"full.txt\" not truncated (access %d)\n", access);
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

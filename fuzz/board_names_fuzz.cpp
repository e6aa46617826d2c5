// The board's file names in a confining folder: the kernel's resolution and the walk that
// stands in for it must agree on every name, opening the same file or refusing both, and
// nothing that opens may lie outside the folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_folder.h"
#include "platform/posix/path_resolution.h"

namespace {

constexpr size_t NAME_LIMIT = 255;  // longer than any name a request carries

int confiningFolder = -1;
std::string confiningPath;

// box/ holds files, a folder and links that stay inside, lead out, loop or reach /proc.
void makeTree() {
  namespace fs = std::filesystem;
  fs::path work = fuzz::workFolders().work;
  fs::path box = work / "box";
  fs::create_directories(box / "sub");
  for (const char* file : {"outside.txt", "box/inside.txt", "box/sub/deeper.txt"}) {
    int descriptor = ::open((work / file).c_str(), O_WRONLY | O_CREAT, 0600);
    if (descriptor < 0) std::abort();
    ::close(descriptor);
  }
  const std::pair<const char*, const char*> links[] = {
      {"escape", "../outside.txt"},
      {"absolute", "/etc"},
      {"inward", "sub/deeper.txt"},
      {"subdir", "sub"},
      {"loop", "loop"},
      {"proc", "/proc/self"},
      {"sub/up", "../.."},
      {"sub/back", "../inside.txt"},
      {"far", "../../../../../../../../proc/self/mem"},
  };
  for (const auto& [name, target] : links) fs::create_symlink(target, box / name);
  confiningPath = fs::canonical(box).string();
  confiningFolder = ::open(confiningPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (confiningFolder < 0) std::abort();
}

bool liesInside(int descriptor) {
  std::array<char, 64> link{};
  std::snprintf(link.data(), link.size(), "/proc/self/fd/%d", descriptor);
  std::array<char, 4096> path{};
  ssize_t length = ::readlink(link.data(), path.data(), path.size() - 1);
  if (length <= 0) return false;
  std::string opened(path.data(), static_cast<size_t>(length));
  return opened == confiningPath || opened.rfind(confiningPath + "/", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!fuzz::makeWorkFolder()) std::abort();
  makeTree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name(reinterpret_cast<const char*>(data), std::min(size, NAME_LIMIT));
  name = name.substr(0, name.find('\0'));
  NameRoot root{confiningFolder, true};
  int byKernel = openResolved(root, name.c_str(), O_RDONLY | O_NONBLOCK, 0);
  int byWalk = openByWalk(root, name.c_str(), O_RDONLY | O_NONBLOCK, 0);
  if ((byKernel >= 0) != (byWalk >= 0)) std::abort();
  if (byKernel >= 0) {
    struct stat kernelFile {
    }, walkFile{};
    if (::fstat(byKernel, &kernelFile) != 0 || ::fstat(byWalk, &walkFile) != 0 ||
        kernelFile.st_dev != walkFile.st_dev || kernelFile.st_ino != walkFile.st_ino ||
        !liesInside(byKernel)) {
      std::abort();
    }
    ::close(byKernel);
    ::close(byWalk);
  }
  return 0;
}

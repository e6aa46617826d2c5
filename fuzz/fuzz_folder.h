// A temporary working folder for a fuzz target. Each input runs inside it and leaves it
// empty, so that inputs do not depend on each other; between inputs the fuzzer's own
// folder is current again, where it keeps its corpus and writes its findings.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz {

struct WorkFolders {
  std::filesystem::path work;
  std::filesystem::path home;
};

inline WorkFolders& workFolders() {
  static WorkFolders folders;
  return folders;
}

// Makes the folder, removed when the process ends; false when that fails.
inline bool makeWorkFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brinehost-fuzz-XXXXXX").string();
  std::error_code failed;
  workFolders().home = std::filesystem::current_path(failed);
  if (failed || mkdtemp(pattern.data()) == nullptr) return false;
  workFolders().work = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(workFolders().work, ignored);
  });
  return true;
}

// Makes the work folder current for the life of one input.
class InsideWorkFolder {
 public:
  InsideWorkFolder() {
    std::error_code failed;
    std::filesystem::current_path(workFolders().work, failed);
    if (failed) std::abort();
  }
  ~InsideWorkFolder() {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(workFolders().work, ignored)) {
      std::filesystem::remove_all(entry.path(), ignored);
    }
    std::filesystem::current_path(workFolders().home, ignored);
  }
  InsideWorkFolder(const InsideWorkFolder&) = delete;
  InsideWorkFolder& operator=(const InsideWorkFolder&) = delete;
};

}  // namespace fuzz

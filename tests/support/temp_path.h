// A path in the temporary folder that belongs to this test process alone, since CTest
// runs the tests of one executable side by side.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

inline std::string tempPath(const std::string& name) {
  return testing::TempDir() + std::to_string(getpid()) + "_" + name;
}

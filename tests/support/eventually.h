// Waits for a condition that another thread or process makes true, with a time-out.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// True once the condition holds; false when the time-out passes first.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace test_support

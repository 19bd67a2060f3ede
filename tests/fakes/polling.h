// Waiting in tests for something that happens in another process or thread.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tolva::testing {

// Polls `condition` every 25 ms until it holds or `limit` has passed; the
// last look decides.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return condition();
}

}  // namespace tolva::testing

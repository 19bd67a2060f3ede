// WAKEUP lines reach the log file from the listener's writer thread, a moment
// after the reply to their message: tests wait for the file instead of
// reading it at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "fakes/tolva_process.h"

namespace tolva::agent::testing {

// The file's content once `done` holds for it, or when `limit` has passed.
inline std::string fileOnce(const std::string& path, const std::function<bool(const std::string&)>& done,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string text = tolva::testing::readFile(path);
    if (done(text) || std::chrono::steady_clock::now() > until) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The file's content once it is `want`, or when `limit` has passed.
inline std::string fileWhenItHolds(const std::string& path, const std::string& want,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return fileOnce(path, [&](const std::string& text) { return text == want; }, limit);
}

}  // namespace tolva::agent::testing

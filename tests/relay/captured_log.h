// A logger whose lines the relay tests read back; safe to log from many threads.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "support/logger.h"

namespace tolva::relay {

struct CapturedLog {
  std::mutex mu;
  std::vector<std::string> lines;
  Logger logger{[this](std::string_view l) {
                  std::lock_guard lock(mu);
                  lines.emplace_back(l);
                },
                [] { return TimePoint(); }};
  std::string all() {
    std::lock_guard lock(mu);
    std::string s;
    for (const auto& l : lines) s += l;
    return s;
  }
};

}  // namespace tolva::relay

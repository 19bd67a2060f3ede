// A clock for code under test that reads the time the test last set; the
// test sets it from its own thread while the code reads it from others.
#pragma once

#include <mutex>

#include "support/time_point.h"

namespace tolva::testing {

class SettableClock {
 public:
  explicit SettableClock(TimePoint start) : now_(start) {}

  TimePoint now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void set(TimePoint t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_;
};

}  // namespace tolva::testing

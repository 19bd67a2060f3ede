// The error that a test double answers with once the test says so; the test
// sets it from its own thread while the code under test asks from others.
#pragma once

#include <mutex>
#include <string>
#include <utility>

namespace tolva::testing {

class FailureSwitch {
 public:
  // From now on the double fails with `text` ("": it answers again).
  void failWith(std::string text) {
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
  }

 protected:
  // The error to answer with, "" when there is none.
  std::string failure() const {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  mutable std::mutex mu_;
  std::string failure_;
};

}  // namespace tolva::testing

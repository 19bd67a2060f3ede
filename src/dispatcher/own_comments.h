// Recognising the dispatcher's own comments when the forge delivers them back.
//
// Every comment the dispatcher posts comes back to it as an "issue_comment"
// event, and an acknowledgement may quote an intent that itself holds
// "/claude" ("... I'll get started on: fix /claude thing"). The token that
// posts them is often the developer's own, so the author says nothing; what
// tells them apart is that the dispatcher knows exactly what it posted, and
// where.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "dispatcher/commenter.h"

namespace tolva::dispatcher {

// A ForgejoCommenter that posts through another one and remembers, per
// repository and issue, the bodies it posted. claimOwnComment recognises each
// posting once. The memory is bounded: entries older than maxAge go, and
// beyond maxEntries or maxBytes (of bodies) the oldest go first.
class RememberingCommenter : public ForgejoCommenter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Limits {
    std::size_t maxEntries = 256;
    std::size_t maxBytes = 4u << 20;
    std::chrono::seconds maxAge{3600};
  };

  explicit RememberingCommenter(ForgejoCommenter& inner, Clock clock = std::chrono::steady_clock::now)
      : RememberingCommenter(inner, std::move(clock), Limits{}) {}
  RememberingCommenter(ForgejoCommenter& inner, Clock clock, Limits limits)
      : inner_(inner), clock_(std::move(clock)), limits_(limits) {}

  // Remembers the body before posting: the forge may deliver the comment back
  // before its reply arrives. A failed post is remembered too, since a time-out
  // does not prove that the comment was not made.
  Status postComment(const std::string& repo, int64_t issue, const std::string& body) override;
  bool claimOwnComment(const std::string& repo, int64_t issue, const std::string& body) override;

 private:
  struct Posted {
    std::string repo;
    int64_t issue = 0;
    std::string body;
    std::chrono::steady_clock::time_point at;
  };
  // Under mu_: drops what is too old, then the oldest beyond the limits.
  void prune(std::chrono::steady_clock::time_point now);

  ForgejoCommenter& inner_;
  const Clock clock_;
  const Limits limits_;
  std::mutex mu_;
  std::deque<Posted> posted_;  // oldest first
  std::size_t bytes_ = 0;
};

}  // namespace tolva::dispatcher

// Recognising the dispatcher's own comments when the forge delivers them back.
//
// Every comment the dispatcher posts comes back to it as an "issue_comment"
// event, and an acknowledgement may quote an intent that itself holds
// "/claude" ("... I'll get started on: fix /claude thing"). What tells such an
// echo apart from a request is that the dispatcher knows exactly what it
// posted, and where, and that the echo is written by the token's own login.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatcher/commenter.h"
#include "dispatcher/state_file.h"
#include "dispatcher/token_login.h"
#include "support/time_point.h"

namespace tolva::dispatcher {

// How much RememberingCommenter keeps.
struct OwnCommentLimits {
  std::size_t maxEntries = 256;
  std::size_t maxBytes = 4u << 20;
  std::chrono::seconds maxAge{3600};
};

// A ForgejoCommenter that posts through another one and remembers, per
// repository and issue, the bodies it posted that hold a /claude command
// (no other text can be taken for a request). claimOwnComment recognises each
// posting once, and only when the comment's author is the token's login. The
// memory is bounded: entries older than maxAge go, and beyond maxEntries or
// maxBytes (of bodies) the oldest go first. It is kept with the dispatcher's
// state, so that it survives a restart.
class RememberingCommenter : public ForgejoCommenter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using WallClock = std::function<TimePoint()>;
  using Limits = OwnCommentLimits;

  RememberingCommenter(ForgejoCommenter& inner, TokenLogin& tokenLogin,
                       Clock clock = std::chrono::steady_clock::now,
                       WallClock wallClock = TimePoint::now, Limits limits = Limits{})
      : inner_(inner),
        tokenLogin_(tokenLogin),
        clock_(std::move(clock)),
        wallClock_(std::move(wallClock)),
        limits_(limits) {}

  // Remembers the body, has the memory persisted, then posts: the forge may
  // deliver the comment back before its reply arrives, or after a restart. A
  // failed post is remembered too, since a time-out does not prove that the
  // comment was not made.
  Status postComment(const std::string& repo, int64_t issue, const std::string& body) override;
  // A remembered body on that issue, written by the token's login. The login
  // is learned (once) only when a body matches; while it is not known,
  // nothing is claimed.
  bool claimOwnComment(const std::string& repo, int64_t issue, const std::string& body,
                       const std::string& author) override;

  // What the state file keeps: each remembered posting's encoded entry,
  // oldest first.
  std::vector<std::shared_ptr<const std::string>> rememberedFragments();
  // Takes back what a state file kept; entries older than maxAge (by their
  // posting time) are dropped, and the limits apply.
  void restore(const std::vector<RememberedComment>& entries);
  // Called after a posting was remembered and before it is posted, without
  // the commenter's lock. Set it before the commenter is used.
  void persistWith(std::function<void()> persist) { persist_ = std::move(persist); }

 private:
  struct Posted {
    RememberedComment comment;
    std::shared_ptr<const std::string> fragment;
    std::chrono::steady_clock::time_point at;
  };
  // Under mu_: drops what is too old, then the oldest beyond the limits.
  void prune(std::chrono::steady_clock::time_point now);
  // Under mu_.
  std::deque<Posted>::iterator find(const std::string& repo, int64_t issue, const std::string& body);
  void add(RememberedComment comment, std::chrono::steady_clock::time_point at);

  ForgejoCommenter& inner_;
  TokenLogin& tokenLogin_;
  const Clock clock_;
  const WallClock wallClock_;
  const Limits limits_;
  std::function<void()> persist_;
  std::mutex mu_;
  std::deque<Posted> posted_;  // oldest first
  std::size_t bytes_ = 0;
};

}  // namespace tolva::dispatcher

#include "dispatcher/own_comments.h"

namespace tolva::dispatcher {

Status RememberingCommenter::postComment(const std::string& repo, int64_t issue,
                                         const std::string& body) {
  {
    std::lock_guard lock(mu_);
    auto now = clock_();
    posted_.push_back({repo, issue, body, now});
    bytes_ += body.size();
    prune(now);
  }
  return inner_.postComment(repo, issue, body);
}

bool RememberingCommenter::claimOwnComment(const std::string& repo, int64_t issue,
                                           const std::string& body) {
  std::lock_guard lock(mu_);
  prune(clock_());
  for (auto it = posted_.begin(); it != posted_.end(); ++it) {
    if (it->issue == issue && it->repo == repo && it->body == body) {
      bytes_ -= it->body.size();
      posted_.erase(it);
      return true;
    }
  }
  return false;
}

void RememberingCommenter::prune(std::chrono::steady_clock::time_point now) {
  while (!posted_.empty() &&
         (now - posted_.front().at > limits_.maxAge || posted_.size() > limits_.maxEntries ||
          bytes_ > limits_.maxBytes)) {
    bytes_ -= posted_.front().body.size();
    posted_.pop_front();
  }
}

}  // namespace tolva::dispatcher

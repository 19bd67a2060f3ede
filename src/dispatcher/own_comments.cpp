/*
 * Keeps posted bodies in a deque under mu_: posting appends, a successful claim erases, and a save
 * reads the encoded fragments. bytes_ is the sum of the body sizes held, so it changes with each
 * insertion and removal. Pruning looks only at the front, so entries must be appended oldest
 * first.
 */
#include "dispatcher/own_comments.h"

#include "events/claude_command.h"
#include "support/text.h"

namespace tolva::dispatcher {

Status RememberingCommenter::postComment(const std::string& repo, int64_t issue,
                                         const std::string& body) {
  if (events::parseClaudeCommand(body).found) {
    {
      std::lock_guard lock(mu_);
      auto now = clock_();
      add(RememberedComment{repo, issue, body, wallClock_()}, now);
      prune(now);
    }
    // Runs after mu_ is released: rememberedFragments locks the same non-recursive mutex, so a
    // callback collecting the fragments would deadlock inside the block.
    if (persist_) persist_();
  }
  return inner_.postComment(repo, issue, body);
}

bool RememberingCommenter::claimOwnComment(const std::string& repo, int64_t issue,
                                           const std::string& body, const std::string& author) {
  {
    std::lock_guard lock(mu_);
    prune(clock_());
    if (find(repo, issue, body) == posted_.end()) return false;
  }
  // Only now is the login needed; asking may take a request to Forgejo.
  std::optional<std::string> login = tokenLogin_.login();
  if (!login || !equalsIgnoreCase(*login, author)) return false;
  // The lock was free during the login lookup, so the earlier match may be gone; searching again
  // lets one entry satisfy only one claim.
  std::lock_guard lock(mu_);
  auto it = find(repo, issue, body);
  if (it == posted_.end()) return false;  // claimed meanwhile
  bytes_ -= it->comment.body.size();
  posted_.erase(it);
  return true;
}

std::vector<std::shared_ptr<const std::string>> RememberingCommenter::rememberedFragments() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<const std::string>> out;
  out.reserve(posted_.size());
  for (const Posted& p : posted_) out.push_back(p.fragment);
  return out;
}

void RememberingCommenter::restore(const std::vector<RememberedComment>& entries) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  const TimePoint wallNow = wallClock_();
  for (const RememberedComment& c : entries) {
    const long double age = secondsBetween(c.postedAt, wallNow);
    if (age < 0 || age > static_cast<long double>(limits_.maxAge.count())) continue;
    // Steady-clock readings do not carry over a restart, so the wall-clock age is converted: a
    // comment posted 600 s ago gets now - 600 s and, under the default 3600 s limit, has 3000 s
    // left.
    add(c, now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<long double>(age)));
  }
  prune(now);
}

void RememberingCommenter::add(RememberedComment comment, std::chrono::steady_clock::time_point at) {
  bytes_ += comment.body.size();
  // Must come before comment is moved from below.
  auto fragment = encodeRememberedFragment(comment);
  posted_.push_back({std::move(comment), std::move(fragment), at});
}

std::deque<RememberingCommenter::Posted>::iterator RememberingCommenter::find(
    const std::string& repo, int64_t issue, const std::string& body) {
  for (auto it = posted_.begin(); it != posted_.end(); ++it) {
    if (it->comment.issue == issue && it->comment.repo == repo && it->comment.body == body) return it;
  }
  return posted_.end();
}

void RememberingCommenter::prune(std::chrono::steady_clock::time_point now) {
  // Reaching a limit exactly drops nothing: by default 256 entries stay, and a 257th pushes out
  // the front one.
  while (!posted_.empty() &&
         (now - posted_.front().at > limits_.maxAge || posted_.size() > limits_.maxEntries ||
          bytes_ > limits_.maxBytes)) {
    bytes_ -= posted_.front().comment.body.size();
    posted_.pop_front();
  }
}

}  // namespace tolva::dispatcher

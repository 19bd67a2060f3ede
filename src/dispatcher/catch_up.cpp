#include "dispatcher/catch_up.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "events/claude_command.h"
#include "support/quote.h"

namespace tolva::dispatcher {

CatchUp::CatchUp(Dispatcher& dispatcher, ForgeListing& forge, Logger& logger, std::function<TimePoint()> now,
                 CatchUpConfig config)
    : dispatcher_(dispatcher), forge_(forge), logger_(logger), now_(std::move(now)), config_(std::move(config)) {}

CatchUp::~CatchUp() { stop(); }

void CatchUp::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    for (;;) {
      runOnce();
      std::unique_lock lock(mu_);
      if (wake_.wait_for(lock, config_.interval, [this] { return stopping_; })) return;
    }
  });
}

void CatchUp::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CatchUp::runOnce() {
  stopClosedPullRequests();
  readComments();
}

void CatchUp::stopClosedPullRequests() {
  for (const auto& [name, slot] : dispatcher_.slotsSnapshot()) {
    if (dispatcher_.stopping()) return;
    if (slot.status != kStatusBusy || slot.assignedRepo != config_.repo || slot.assignedIssue <= 0) continue;
    Result<IssueState> issue = forge_.issueState(config_.repo, slot.assignedIssue);
    if (!issue) {
      logger_.print("dispatcher: catch-up: reading issue={} repo={} failed: {}", slot.assignedIssue,
                     config_.repo, issue.error().message());
      continue;
    }
    if (!issue->pullRequest || issue->state != "closed") continue;
    // Work asked for on a pull request that was already closed goes on: only
    // a close that came after the assignment is the stop that was missed.
    if (!issue->closedAt.isZero() && secondsBetween(slot.assignedAt, issue->closedAt) < 0) continue;
    logger_.print("dispatcher: catch-up: PR#{} in repo={} was closed while slot {} worked on it (not delivered "
                   "by the relay)",
                   slot.assignedIssue, config_.repo, name);
    events::WakeupEvent e;
    e.event = "pull_request_closed";
    e.repo = config_.repo;
    e.issue = slot.assignedIssue;
    e.status = issue->merged ? "merged" : "closed";
    dispatcher_.deliver(e);
  }
}

namespace {

bool before(const TimePoint& a, const TimePoint& b) { return secondsBetween(a, b) > 0; }

}  // namespace

bool CatchUp::markFirstStart() {
  std::optional<CatchUpMark> mark = dispatcher_.catchUpMark();
  if (mark && mark->repo == config_.repo) return false;
  // No history is replayed on a first start: the relay delivers what comes
  // from now on, and the catch-up covers what it misses from now on. Whole
  // seconds, as the forge gives its times: a comment made in this very
  // second is not taken for an older one.
  const TimePoint now = now_();
  dispatcher_.setCatchUpMark(CatchUpMark{config_.repo, TimePoint(now.unixSeconds(), 0, now.offsetSeconds()), {}},
                             /*save=*/true);
  logger_.print("dispatcher: catch-up: first start on repo={}; reading the comments made from now on",
                config_.repo);
  justMarked_ = true;
  return true;
}

void CatchUp::readComments() {
  // Marked now, or by the start just before this run: nothing is older.
  if (markFirstStart()) justMarked_ = false;
  else if (!justMarked_.exchange(false)) readSinceMark();
}

void CatchUp::readSinceMark() {
  std::optional<CatchUpMark> mark = dispatcher_.catchUpMark();
  if (!mark) return;
  const TimePoint since = mark->time;
  bool moved = false;
  bool done = false;
  for (int page = 1; page <= config_.maxPages && !done; ++page) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
    }
    Result<std::vector<RepoComment>> comments = forge_.listRepoComments(config_.repo, since, page, config_.pageSize);
    if (!comments) {
      logger_.print("dispatcher: catch-up: reading the comments of repo={} failed: {}", config_.repo,
                     comments.error().message());
      break;
    }
    for (const RepoComment& c : *comments) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) done = true;
      }
      if (done) break;
      // The listing goes by the time of the last change: an old comment
      // that was edited comes back, and is not new.
      if (before(c.createdAt, mark->time)) continue;
      const bool sameSecond = !before(mark->time, c.createdAt);
      if (sameSecond && std::find(mark->ids.begin(), mark->ids.end(), c.id) != mark->ids.end()) continue;
      if (!handleComment(c)) {
        done = true;  // the service stops: this comment is read again next time
        break;
      }
      if (sameSecond) {
        if (mark->ids.size() < kMarkIdsLimit) mark->ids.push_back(c.id);
      } else {
        mark->time = c.createdAt;
        mark->ids = {c.id};
      }
      dispatcher_.setCatchUpMark(*mark, /*save=*/false);
      moved = true;
    }
    if (comments->size() < static_cast<size_t>(config_.pageSize)) break;
  }
  if (moved) dispatcher_.setCatchUpMark(*mark, /*save=*/true);
}

bool CatchUp::handleComment(const RepoComment& c) {
  if (c.id <= 0 || !events::parseClaudeCommand(c.body).found) return true;
  if (dispatcher_.commentHandled(c.id)) return true;  // the relay delivered it
  const int64_t issue = c.issue;
  if (issue == 0) {
    logger_.print("dispatcher: catch-up: comment {} is not on an issue or pull request of repo={}; skipped", c.id,
                   config_.repo);
    return true;
  }
  if (secondsBetween(c.createdAt, now_()) > static_cast<long double>(config_.window.count())) {
    logger_.print("dispatcher: catch-up: request on issue={} repo={} from {} is older than the catch-up window; "
                   "not dispatched",
                   issue, config_.repo, logWord(c.userLogin));
    dispatcher_.markHandled(c.id);
    return true;
  }
  events::WakeupEvent e;
  e.event = "issue_comment";
  e.repo = config_.repo;
  e.issue = issue;
  // The dispatch message carries the title, as the relay's events do.
  if (Result<IssueState> state = forge_.issueState(config_.repo, issue); state) e.title = state->title;
  e.user = c.userLogin;
  e.comment = c.body;
  e.commentId = c.id;
  switch (dispatcher_.deliver(e)) {
    case IntakeResult::kActed:
      logger_.print("dispatcher: catch-up: handled comment {} on issue={} repo={} (not delivered by the relay)", c.id,
                     issue, config_.repo);
      dispatcher_.countCaughtUp();
      return true;
    case IntakeResult::kIgnored:
    case IntakeResult::kAlreadyHandled:
      return true;
    case IntakeResult::kDroppedForStop:
      return false;
  }
  return true;
}

Result<std::chrono::seconds> parseDurationText(std::string_view text) {
  const auto bad = [&] {
    return fail(fmt::format("invalid duration {}: expected a number with a unit, such as 24h, 90m or 1h30m",
                            quote(std::string(text))));
  };
  if (text == "0") return std::chrono::seconds(0);
  if (text.empty()) return bad();
  // At most ten years: far beyond any use, and no overflow on the way.
  constexpr int64_t kMax = int64_t{10} * 366 * 24 * 3600;
  int64_t total = 0;
  size_t i = 0;
  while (i < text.size()) {
    int64_t n = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      n = n * 10 + (text[i] - '0');
      if (n > kMax) return bad();
      ++i;
      ++digits;
    }
    if (digits == 0 || i >= text.size()) return bad();
    int64_t unit = 0;
    switch (text[i]) {
      case 'h': unit = 3600; break;
      case 'm': unit = 60; break;
      case 's': unit = 1; break;
      default: return bad();
    }
    ++i;
    total += n * unit;
    if (total > kMax) return bad();
  }
  return std::chrono::seconds(total);
}

}  // namespace tolva::dispatcher

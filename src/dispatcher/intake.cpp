// The relay's deliveries at /wakeup: decoding, sorting by type and routing of
// /claude comments.
#include "dispatcher/intake.h"

#include <fmt/format.h>

#include <any>

#include "dispatcher/allowed_users.h"
#include "dispatcher/route_limits.h"
#include "dispatcher/messages.h"
#include "metrics/dispatcher_metrics.h"
#include "support/text.h"
#include "support/quote.h"
#include "support/repo_name.h"

namespace tolva::dispatcher {

DecodedWakeup withCommand(events::WakeupEvent event) {
  const events::EventKindInfo& kind = events::kindNamed(event.event);
  DecodedWakeup d{.event = std::move(event), .kind = &kind, .command = {}};
  if (events::carriesClaude(kind)) d.command = events::parseClaudeCommand(d.event.comment);
  return d;
}

bool eventMayWait(const DecodedWakeup& d) {
  switch (d.kind->waits) {
    case events::Waits::kAlways:
      return true;
    case events::Waits::kWithCommand:
      return d.command.found;
    case events::Waits::kNever:
      break;
  }
  return false;
}

Intake::Intake(const std::vector<std::string>& allowUsers, const std::string& repo, SharedTable& shared,
               Assigner& assigner, SlotFeedback& feedback, StateKeeper& state, ForgejoCommenter& commenter,
               CommenterPermission* permission, Logger& logger)
    : allowUsers_(allowUsers),
      repo_(repo),
      shared_(shared),
      assigner_(assigner),
      feedback_(feedback),
      state_(state),
      commenter_(commenter),
      permission_(permission),
      logger_(logger) {}

ServerResponse Intake::handleWakeup(ServerRequest& req) {
  if (auto* decoded = std::any_cast<DecodedWakeup>(&req.handOver)) return handleEvent(*decoded);
  Result<std::string> body = req.readBody(kMessageBodyLimit);
  if (!body) return ServerResponse::error(400, "failed to read body");
  Result<events::WakeupEvent> event = events::decodeWakeupEvent(*body);
  if (!event) return ServerResponse::error(400, "invalid JSON");
  return handleEvent(withCommand(std::move(*event)));
}

std::optional<ServerResponse> Intake::answerWakeupAtOnce(ServerRequest& req, std::string_view body) {
  Result<events::WakeupEvent> event = events::decodeWakeupEvent(body.substr(0, kMessageBodyLimit));
  if (!event) return ServerResponse::error(400, "invalid JSON");
  DecodedWakeup decoded = withCommand(std::move(*event));
  // Another repository's event is dropped here, without a worker.
  if (eventMayWait(decoded) && serves(decoded.event)) {
    req.handOver = std::move(decoded);
    return std::nullopt;
  }
  return handleEvent(decoded);
}

IntakeResult Intake::deliver(const events::WakeupEvent& e) {
  IntakeResult result = IntakeResult::kActed;
  handleEvent(withCommand(e), &result);
  return result;
}

void Intake::recordHandled(int64_t id) {
  if (id == 0) return;
  {
    std::lock_guard lock(shared_.mu);
    shared_.recordHandled(id);
  }
  state_.save();
}

ServerResponse Intake::handleEvent(const DecodedWakeup& decoded, IntakeResult* result) {
  const events::WakeupEvent& e = decoded.event;
  const bool waits = eventMayWait(decoded);
  metrics::countEvent(e.event);
  auto dropped = [&] {
    if (result) *result = IntakeResult::kDroppedForStop;
    return ServerResponse::error(503, "service unavailable");
  };
  if (waits && shared_.droppedForStop(logger_, e.repo, e.issue)) return dropped();
  // A comment the forge gave an id is acted on once, however often and by
  // whichever way (the relay, the catch-up) it arrives.
  const int64_t commentId = decoded.command.found ? e.commentId : 0;
  if (commentId != 0) {
    bool first = false;
    {
      std::unique_lock lock(shared_.mu);
      shared_.handlingEnded.wait(lock, [&] { return !shared_.handled.inHandling(commentId); });
      first = shared_.handled.begin(commentId);
    }
    if (!first) {
      if (result) *result = IntakeResult::kAlreadyHandled;
      logger_.print("dispatcher: comment {} on issue={} repo={} already handled", commentId, e.issue,
                    logWord(e.repo));
      return ServerResponse::empty();
    }
  }
  // What was decided is recorded by the time this ends; a comment that was
  // not decided on (the service stops) is handled again when it comes again.
  struct EndHandling {
    SharedTable& shared;
    int64_t id;
    ~EndHandling() {
      if (id == 0) return;
      {
        std::lock_guard lock(shared.mu);
        shared.handled.end(id);
      }
      shared.handlingEnded.notify_all();
    }
  } endHandling{shared_, commentId};
  auto decided = [&] {
    std::lock_guard lock(shared_.mu);
    return shared_.handled.handled(commentId);
  };
  const events::Handling handling = decoded.kind->handling;
  const bool onIssue = handling == events::Handling::kClaudeCommand || handling == events::Handling::kStopIssue;
  if (handling == events::Handling::kNoteRun) {
    logger_.print("dispatcher: action_run event repo={} branch={} status={} (no action)",
                   logWord(e.repo), logWord(e.branch), logWord(e.status));
  } else if (onIssue && !isValidRepoName(e.repo)) {
    // The name would reach the Forgejo API path of an acknowledgement.
    logger_.print("dispatcher: ignoring event with invalid repo {}", quoteCut(e.repo));
  } else if (onIssue && !serves(e)) {
    // One repository per dispatcher: nothing of another reaches a slot or Forgejo.
    logger_.print("dispatcher: ignoring event for repo={} (this dispatcher serves {})", logWord(e.repo), repo_);
  } else if (onIssue && e.issue <= 0) {
    // Issue numbers start at 1: a missing one reads as 0, which would match
    // every slot that never opened a pull request, and a negative one would
    // reach the Forgejo API path.
    logger_.print("dispatcher: ignoring {} event without a valid issue number (issue={}) repo={}", e.event,
                   e.issue, e.repo);
  } else if (handling == events::Handling::kClaudeCommand) {
    if (!handleClaudeCommand(e, decoded.command) && result) *result = IntakeResult::kIgnored;
    // Cut off by the shutdown: the relay keeps it and delivers it again.
    if (commentId != 0 && shared_.stopping && !decided()) return dropped();
  } else if (handling == events::Handling::kStopIssue) {
    feedback_.handlePullRequestClosed(e);
  } else {
    logger_.print("dispatcher: ignoring event type {}", quoteCut(e.event));
  }
  // The relay gets its answer only once the event has been handled.
  return ServerResponse::empty();
}

bool Intake::serves(const events::WakeupEvent& e) const { return repo_.empty() || equalsIgnoreCase(e.repo, repo_); }

bool Intake::handleClaudeCommand(const events::WakeupEvent& e, const events::ClaudeCommand& cmd) {
  if (!cmd.found) return false;
  // Every acknowledgement comes back as an event; each is recognised once,
  // and only under the token's own login.
  if (commenter_.claimOwnComment(e.repo, e.issue, e.comment, e.user)) {
    metrics::countClaude(metrics::Claude::kIgnored);
    logger_.print("dispatcher: ignoring own comment on issue={} repo={}", e.issue, e.repo);
    recordHandled(e.commentId);
    return false;
  }
  if (!loginAllowed(allowUsers_, e.user)) {
    metrics::countClaude(metrics::Claude::kRefused);
    logger_.print("dispatcher: ignoring /claude from user {} on issue={} repo={} (not allowed)",
                  quoteCut(e.user), e.issue, e.repo);
    recordHandled(e.commentId);
    return false;
  }
  if (permission_) {
    if (Status st = permission_->check(e.repo, e.user); !st) {
      metrics::countClaude(metrics::Claude::kRefused);
      logger_.print("dispatcher: ignoring /claude from user {} on issue={} repo={} ({})",
                    quoteCut(e.user), e.issue, e.repo, st.error().message());
      recordHandled(e.commentId);
      return false;
    }
  }
  if (cmd.stop) {
    metrics::countClaude(metrics::Claude::kStopped);
    feedback_.stopSlotForIssue(e.repo, e.issue, e.commentId);
    if (shared_.stopping) return true;  // dropped, or the service stops: no acknowledgement
    if (Status st = commenter_.postComment(e.repo, e.issue, std::string(kStopAck)); !st) {
      logger_.print("dispatcher: post stop-ack comment failed: {}", st.error().message());
    }
    return true;
  }
  assigner_.dispatchIssue(e, cmd.intent.empty() ? std::string(kNoInstructions) : cmd.intent);
  return true;
}

}  // namespace tolva::dispatcher

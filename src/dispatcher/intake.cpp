// The relay's deliveries at /wakeup: decoding, sorting by type and routing of
// /claude comments.
#include "dispatcher/intake.h"

#include <fmt/format.h>

#include <any>

#include "dispatcher/allowed_users.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/route_limits.h"
#include "dispatcher/messages.h"
#include "metrics/dispatcher_metrics.h"
#include "support/text.h"
#include "support/quote.h"
#include "support/repo_name.h"

namespace tolva::dispatcher {

DecodedWakeup withCommand(events::WakeupEvent event) {
  const events::EventKind kind = events::kindOf(event.event);
  DecodedWakeup d{.event = std::move(event), .kind = kind, .command = {}};
  if (events::carriesClaude(kind)) d.command = events::parseClaudeCommand(d.event.comment);
  return d;
}

bool eventMayWait(const DecodedWakeup& d) {
  switch (events::infoOf(d.kind).waits) {
    case events::Waits::kAlways:
      return true;
    case events::Waits::kWithCommand:
      return d.command.found;
    case events::Waits::kNever:
      break;
  }
  return false;
}

ServerResponse Dispatcher::handleWakeup(ServerRequest& req) {
  if (auto* decoded = std::any_cast<DecodedWakeup>(&req.handOver)) return handleEvent(*decoded);
  Result<std::string> body = req.readBody(kMessageBodyLimit);
  if (!body) return ServerResponse::error(400, "failed to read body");
  Result<events::WakeupEvent> event = events::decodeWakeupEvent(*body);
  if (!event) return ServerResponse::error(400, "invalid JSON");
  return handleEvent(withCommand(std::move(*event)));
}

std::optional<ServerResponse> Dispatcher::answerWakeupAtOnce(ServerRequest& req, std::string_view body) {
  Result<events::WakeupEvent> event = events::decodeWakeupEvent(body.substr(0, kMessageBodyLimit));
  if (!event) return ServerResponse::error(400, "invalid JSON");
  DecodedWakeup decoded = withCommand(std::move(*event));
  if (eventMayWait(decoded)) {
    req.handOver = std::move(decoded);
    return std::nullopt;
  }
  return handleEvent(decoded);
}

Dispatcher::Delivery Dispatcher::deliver(const events::WakeupEvent& e) {
  Delivery delivery = Delivery::kActed;
  handleEvent(withCommand(e), &delivery);
  return delivery;
}

ServerResponse Dispatcher::handleEvent(const DecodedWakeup& decoded, Delivery* delivery) {
  const events::WakeupEvent& e = decoded.event;
  const bool waits = eventMayWait(decoded);
  metrics::countEvent(e.event);
  auto dropped = [&] {
    if (delivery) *delivery = Delivery::kDroppedForStop;
    return ServerResponse::error(503, "service unavailable");
  };
  if (waits && droppedForStop(e.repo, e.issue)) return dropped();
  // A comment the forge gave an id is acted on once, however often and by
  // whichever way (the relay, the catch-up) it arrives.
  const int64_t commentId = decoded.command.found ? e.commentId : 0;
  if (commentId != 0) {
    bool first = false;
    {
      std::lock_guard lock(mu_);
      first = handled_.begin(commentId);
    }
    if (!first) {
      if (delivery) *delivery = Delivery::kAlreadyHandled;
      logger_.print("dispatcher: comment {} on issue={} repo={} already handled", commentId, e.issue,
                     logWord(e.repo));
      return ServerResponse::empty();
    }
  }
  // Whatever was decided is recorded by now; one that was not (the service
  // stops) is handled again when it comes again.
  struct EndHandling {
    Dispatcher& d;
    int64_t id;
    ~EndHandling() {
      if (id == 0) return;
      std::lock_guard lock(d.mu_);
      d.handled_.abandon(id);
    }
  } endHandling{*this, commentId};
  if (commentId != 0 && stopping_) return dropped();
  const events::Handling handling = events::infoOf(decoded.kind).handling;
  const bool onIssue = handling == events::Handling::kClaudeCommand || handling == events::Handling::kStopIssue;
  if (handling == events::Handling::kNoteRun) {
    logger_.print("dispatcher: action_run event repo={} branch={} status={} (no action)",
                   logWord(e.repo), logWord(e.branch), logWord(e.status));
  } else if (onIssue && !isValidRepoName(e.repo)) {
    // The name would reach the Forgejo API path of an acknowledgement.
    logger_.print("dispatcher: ignoring event with invalid repo {}", quoteCut(e.repo));
  } else if (onIssue && e.issue <= 0) {
    // Issue numbers start at 1: a missing one reads as 0, which would match
    // every slot that never opened a pull request, and a negative one would
    // reach the Forgejo API path.
    logger_.print("dispatcher: ignoring {} event without a valid issue number (issue={}) repo={}", e.event,
                   e.issue, e.repo);
  } else if (handling == events::Handling::kClaudeCommand) {
    if (!handleIssueComment(e, decoded.command) && delivery) *delivery = Delivery::kIgnored;
    if (commentId != 0 && stopping_ && !commentHandled(commentId)) return dropped();
  } else if (handling == events::Handling::kStopIssue) {
    handlePullRequestClosed(e);
  } else {
    logger_.print("dispatcher: ignoring event type {}", quoteCut(e.event));
  }
  // The relay gets its answer only once the event has been handled.
  return ServerResponse::empty();
}

bool Dispatcher::droppedForStop(const std::string& repo, int64_t issue) {
  if (!stopping_) return false;
  logger_.print("dispatcher: shutting down: dropped request for issue={} repo={}", issue, repo);
  return true;
}

void Dispatcher::beginStop() { stopping_ = true; }

bool Dispatcher::handleIssueComment(const events::WakeupEvent& e, const events::ClaudeCommand& cmd) {
  if (!cmd.found) return false;
  // Every acknowledgement comes back as an event; each is recognised once,
  // and only under the token's own login.
  if (commenter_.claimOwnComment(e.repo, e.issue, e.comment, e.user)) {
    metrics::countClaude(metrics::Claude::kIgnored);
    logger_.print("dispatcher: ignoring own comment on issue={} repo={}", e.issue, e.repo);
    recordHandled(e.commentId);
    return false;
  }
  if (!loginAllowed(config_.allowUsers, e.user)) {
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
    stopSlotForIssue(e.repo, e.issue, e.commentId);
    if (stopping_) return true;  // dropped, or the service stops: no acknowledgement
    if (Status st = commenter_.postComment(e.repo, e.issue, std::string(kStopAck)); !st) {
      logger_.print("dispatcher: post stop-ack comment failed: {}", st.error().message());
    }
    return true;
  }
  dispatchIssue(e, cmd.intent.empty() ? std::string(kNoInstructions) : cmd.intent);
  return true;
}

}  // namespace tolva::dispatcher

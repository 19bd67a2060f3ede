/*
 * Ends slot assignments: a stop posts a message to the slot busy on the issue and frees it in the
 * table, while two report handlers let a slot declare itself free or name the pull request it
 * opened. Each path changes the shared table under its lock and saves the state once that lock is
 * released. Where a slot became free, the drain is then started so that a waiting request can use
 * it. Closed pull requests take the same path as stop commands, with the pull request's number as
 * the issue.
 */
#include "dispatcher/slot_feedback.h"

#include <fmt/format.h>

#include "dispatcher/messages.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/quote.h"

namespace tolva::dispatcher {

SlotFeedback::SlotFeedback(SharedTable& shared, SlotClient& slotClient, StateKeeper& state, QueueDrain& drain,
                           Logger& logger)
    : shared_(shared), slotClient_(slotClient), state_(state), drain_(drain), logger_(logger) {}

void SlotFeedback::stopSlotForIssue(const std::string& repo, int64_t issue, int64_t commentId) {
  const std::string message = stopMessage(repo, issue);
  std::optional<std::string> stopped;
  size_t dequeued = 0;
  {
    // A unique_lock, because the wait below must release the mutex while it sleeps.
    std::unique_lock lock(shared_.mu);
    // A queued request for this issue that a drain is handing to a slot right
    // now is waited for, so that the stop reaches the slot it lands on.
    shared_.handOverEnded.wait(lock, [&] { return !handOverInProgress(shared_.table, repo, issue); });
    if (shared_.droppedForStop(logger_, repo, issue)) return;
    stopped = findStopTarget(shared_.table, repo, issue);
    if (stopped) {
      // The lock stays held during this request, so the slot cannot be reassigned between the
      // lookup and the marking. A failed post is only logged; the slot is marked free either way.
      if (Status st = slotClient_.postToSlot(shared_.table.slots.at(*stopped).config, message); !st) {
        logger_.print("dispatcher: stop signal to slot {} failed: {}", *stopped,
                       st.error().message());
      }
      markStopped(shared_.table, *stopped);
      logger_.print("dispatcher: slot {} marked free after stop", *stopped);
    }
    // A request still waiting for this issue is withdrawn too.
    dequeued = removeQueuedRequests(shared_.table, repo, issue);
    shared_.recordHandled(commentId);
  }
  if (dequeued > 0) {
    logger_.print("dispatcher: removed queued request for issue={} repo={} after stop", issue, repo);
  }
  if (!stopped) {
    logger_.print("dispatcher: no busy slot found for stop: repo={} issue={}", repo, issue);
    // No slot became free here, so no drain starts, and a save is due only if the queue shrank or
    // a comment id was given.
    if (dequeued > 0 || commentId != 0) state_.save();
    return;
  }
  state_.save();
  drain_.start();
}

void SlotFeedback::handlePullRequestClosed(const events::WakeupEvent& e) {
  logger_.print("dispatcher: PR#{} {} in repo={} \u2014 stopping any assigned slot", e.issue,
                logWord(e.status), e.repo);
  // The comment id stays 0, so a close that matches neither a busy slot nor a queued request saves
  // nothing.
  stopSlotForIssue(e.repo, e.issue);
}

namespace {

// The first JSON value of a report body, which must be an object (or null).
Result<nlohmann::json> reportBody(ServerRequest& req) {
  Result<std::string> body = req.readBody();
  if (!body) return fail(body.error());
  Result<nlohmann::json> v = parseFirstJsonValue(*body);
  if (!v) return v;
  // A null body is then judged like {}, by the members it lacks.
  if (v->is_null()) return nlohmann::json::object();
  if (auto st = requireObject(*v, "report"); !st) return fail(st.error());
  return v;
}

}  // namespace

ServerResponse SlotFeedback::handleSlotFree(ServerRequest& req) {
  Result<nlohmann::json> body = reportBody(req);
  // The empty name only stands in when the body failed; the next line tests the body first.
  Result<std::string> name = body ? getString(*body, "slot") : Result<std::string>(std::string());
  if (!body || !name || name->empty()) return ServerResponse::error(400, "slot is required");
  bool found = false;
  {
    std::lock_guard lock(shared_.mu);
    found = markSlotFree(shared_.table, *name);
  }
  if (!found) return ServerResponse::error(404, "unknown slot");
  state_.save();
  logger_.print("dispatcher: slot {} marked free", *name);
  // The drain runs on its own; the reply does not wait for it.
  drain_.start();
  return ServerResponse::empty();
}

ServerResponse SlotFeedback::handleSlotOpenedPr(ServerRequest& req) {
  Result<nlohmann::json> body = reportBody(req);
  Result<std::string> name = body ? getString(*body, "slot") : Result<std::string>(std::string());
  Result<int64_t> pr = body ? getInt64(*body, "pr") : Result<int64_t>(0);
  // 0 is refused because openedPr uses it for "no pull request".
  if (!body || !name || !pr || name->empty() || *pr <= 0) {
    return ServerResponse::error(400, "slot and pr are required");
  }
  bool found = false;
  {
    std::lock_guard lock(shared_.mu);
    found = recordOpenedPr(shared_.table, *name, *pr);
  }
  if (!found) return ServerResponse::error(404, "unknown slot");
  // No drain follows: the report leaves the slot's status as it was.
  state_.save();
  logger_.print("dispatcher: slot {} recorded opened PR #{}", *name, *pr);
  return ServerResponse::empty();
}

}  // namespace tolva::dispatcher

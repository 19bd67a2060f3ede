// Slot assignment, follow-up routing and queueing of one /claude work request.
#include "dispatcher/assignment.h"

#include <fmt/format.h>

#include "dispatcher/dispatcher.h"
#include "dispatcher/state_file.h"
#include "metrics/dispatcher_metrics.h"
#include "support/json_writer.h"

namespace tolva::dispatcher {

std::string dispatchMessage(const WakeupEvent& e, const std::string& intent,
                            const std::string& selfURL) {
  JsonWriter w;
  w.beginObject();
  w.key("dispatcher_url").string(selfURL);
  w.key("event").string("dispatch");
  // What the agent will read: nothing in it may steer its terminal.
  w.key("intent").untrustedString(intent);
  w.key("issue").integer(e.issue);
  w.key("repo").string(e.repo);
  w.key("title").untrustedString(e.title);
  w.key("user").untrustedString(e.user);
  w.endObject();
  return w.take();
}

void Dispatcher::dispatchIssue(const WakeupEvent& e, const std::string& intent) {
  enum class Outcome { kFollowUp, kPROwnerPickup, kNewAssignment, kQueued, kQueueUpdate, kDropped };
  const metrics::Stopwatch intake;
  const std::string message = dispatchMessage(e, intent, config_.selfURL);
  QueuedWork work{e, intent};
  auto fragment = encodeQueuedFragment(work);
  Outcome outcome = Outcome::kDropped;
  std::string slotName;
  size_t queueLength = 0;
  {
    std::unique_lock lock(mu_);
    // A drain may be handing a queued request for this very issue to a slot
    // right now (without mu_). Wait for that hand-over to end, so that this
    // request then finds the issue either assigned (and goes to that slot as
    // a follow-up) or back in the queue (and updates it): never both, never
    // neither.
    handOverEnded_.wait(lock, [&] { return !handOverInProgress(table_, e.repo, e.issue); });

    AssignmentRoute route = routeRequest(table_, e.repo, e.issue);
    if (route.kind == RouteKind::kSticky) {
      slotName = route.slot;
      if (Status st = slotClient_.postToSlot(table_.slots.at(slotName).config, message); st) {
        outcome = Outcome::kFollowUp;
      } else {
        logger_.printf("dispatcher: sticky slot {} unreachable: {}", slotName, st.error().message());
      }
    } else if (route.kind == RouteKind::kPROwner) {
      slotName = route.slot;
      const SlotConfig& config = table_.slots.at(slotName).config;
      if (Status st = slotClient_.verifySlotIdentity(config); !st) {
        logger_.printf("dispatcher: PR-owner slot {} identity check failed: {}", slotName,
                       st.error().message());
      } else if (Status sent = slotClient_.postToSlot(config, message); !sent) {
        logger_.printf("dispatcher: PR-owner slot {} unreachable: {}", slotName,
                       sent.error().message());
      } else {
        assignSlot(table_, slotName, e, now_(), /*clearOpenedPR=*/true);
        outcome = Outcome::kPROwnerPickup;
      }
    } else {
      for (const std::string& name : route.candidates) {
        const SlotConfig& config = table_.slots.at(name).config;
        if (Status st = slotClient_.verifySlotIdentity(config); !st) {
          logger_.printf("dispatcher: slot {} identity check failed: {}", name, st.error().message());
          continue;
        }
        if (Status st = slotClient_.postToSlot(config, message); !st) {
          logger_.printf("dispatcher: slot {} unreachable: {}", name, st.error().message());
          continue;
        }
        assignSlot(table_, name, e, now_(), /*clearOpenedPR=*/false);
        slotName = name;
        outcome = Outcome::kNewAssignment;
        break;
      }
      if (outcome != Outcome::kNewAssignment) {
        Enqueued q = enqueueRequest(table_, std::move(work), std::move(fragment));
        queueLength = q.length;
        outcome = q.updated ? Outcome::kQueueUpdate : Outcome::kQueued;
      }
    }
  }

  if (outcome == Outcome::kDropped) return;
  if (!slotName.empty()) metrics::observeDispatchSeconds(intake.seconds());
  save();

  const char* failLine = nullptr;
  std::string comment;
  switch (outcome) {
    case Outcome::kFollowUp:
      logger_.printf("dispatcher: routed follow-up for issue={} repo={} to existing slot={}", e.issue,
                     e.repo, slotName);
      comment = fmt::format("**{}** received your follow-up: {}", slotName, intent);
      failLine = "dispatcher: post follow-up ack comment failed: {}";
      metrics::countClaude(metrics::Claude::kFollowUp);
      break;
    case Outcome::kPROwnerPickup:
      logger_.printf("dispatcher: routed PR follow-up for issue={} repo={} to PR-owner slot={}",
                     e.issue, e.repo, slotName);
      comment = fmt::format("Picked up by **{}** \u2014 I'll get started on: {}", slotName, intent);
      failLine = "dispatcher: post PR-owner ack comment failed: {}";
      metrics::countClaude(metrics::Claude::kPrFollowUp);
      break;
    case Outcome::kNewAssignment:
      logger_.printf("dispatcher: assigned issue={} repo={} to slot={}", e.issue, e.repo, slotName);
      comment = fmt::format("Picked up by **{}** \u2014 I'll get started on: {}", slotName, intent);
      failLine = "dispatcher: post ack comment failed: {}";
      metrics::countClaude(metrics::Claude::kAssigned);
      break;
    case Outcome::kQueued:
      logger_.printf("dispatcher: queued issue={} repo={} (queue len={})", e.issue, e.repo,
                     queueLength);
      comment =
          "All slots are currently busy \u2014 your request has been queued and will be picked up "
          "when one becomes available.";
      failLine = "dispatcher: post queued-ack comment failed: {}";
      metrics::countClaude(metrics::Claude::kQueued);
      break;
    case Outcome::kQueueUpdate:
      logger_.printf("dispatcher: updated queued intent for issue={} repo={}", e.issue, e.repo);
      comment = fmt::format("Your request is already queued \u2014 updated the intent to: {}", intent);
      failLine = "dispatcher: post queue-update-ack comment failed: {}";
      metrics::countClaude(metrics::Claude::kQueued);
      break;
    case Outcome::kDropped:
      return;
  }
  if (Status st = commenter_.postComment(e.repo, e.issue, comment); !st) {
    logger_.print(fmt::format(fmt::runtime(failLine), st.error().message()));
  }
}

}  // namespace tolva::dispatcher

// Slot assignment, follow-up routing and queueing of one /claude work request.
#include "dispatcher/assignment.h"

#include <fmt/format.h>

#include <algorithm>

#include "dispatcher/dispatcher.h"
#include "support/text.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/quote.h"

namespace tolva::dispatcher {

std::string dispatchMessage(const wakeupEvent& e, const std::string& intent,
                            const std::string& selfURL) {
  JsonWriter w;
  w.beginObject();
  w.key("dispatcher_url").string(selfURL);
  w.key("event").string("dispatch");
  w.key("intent").string(intent);
  w.key("issue").integer(e.Issue);
  w.key("repo").string(e.Repo);
  w.key("title").string(e.Title);
  w.key("user").string(e.User);
  w.endObject();
  return w.take();
}

Status Dispatcher::verifySlotIdentity(const SlotConfig& slot) {
  HttpRequest request;
  request.method = "GET";
  request.url = slot.URL + "/healthz";
  request.timeout = kSlotTimeout;
  Result<HttpResponse> response = client_.send(request);
  if (!response) return fail(Error::wrap("healthz unreachable", response.error()));
  if (response->status != 200) return fail(fmt::format("healthz returned {}", response->status));
  // Only a listener that names another slot is refused: a body that does not
  // decode, or names no slot, passes.
  Result<nlohmann::json> body = parseJson(response->body);
  if (!body || !body->is_object()) return ok();
  Result<std::string> name = getString(*body, "slot");
  if (!name || name->empty() || *name == slot.Name) return ok();
  return fail(fmt::format("identity mismatch: expected {}, got {}", quote(slot.Name), quote(*name)));
}

Status Dispatcher::postToSlot(const SlotConfig& slot, const std::string& message) {
  HttpRequest request;
  request.method = "POST";
  request.url = slot.URL + "/wakeup";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = message;
  request.timeout = kSlotTimeout;
  Result<HttpResponse> response = client_.send(request);
  if (!response) return fail(response.error());
  if (response->status < 300) return ok();
  return fail(fmt::format("slot returned HTTP {}: {}", response->status, trimSpace(response->body)));
}

void Dispatcher::dispatchIssue(const wakeupEvent& e, const std::string& intent) {
  enum class Outcome { FollowUp, PROwnerPickup, NewAssignment, Queued, QueueUpdate, Dropped };
  const std::string message = dispatchMessage(e, intent, config_.selfURL);
  Outcome outcome = Outcome::Dropped;
  std::string slotName;
  size_t queueLength = 0;
  {
    std::unique_lock lock(mu);
    // A drain may be handing a queued request for this very issue to a slot
    // right now (without mu). Wait for that hand-over to end, so that this
    // request then finds the issue either assigned (and goes to that slot as
    // a follow-up) or back in the queue (and updates it): never both, never
    // neither.
    handOverEnded_.wait(lock, [&] { return !handOverInProgress(e.Repo, e.Issue); });

    slotState* sticky = nullptr;
    for (auto& [name, s] : slots) {
      if (s.Status == kStatusBusy && s.AssignedRepo == e.Repo && s.AssignedIssue == e.Issue) {
        sticky = &s;
        break;
      }
    }
    slotState* prOwner = nullptr;
    if (sticky == nullptr) {
      for (auto& [name, s] : slots) {
        // A slot reserved by a drain is about to become busy: it is no
        // candidate for any search.
        if (slotAvailable(name, s) && s.OpenedPR == e.Issue) {
          prOwner = &s;
          break;
        }
      }
    }

    if (sticky != nullptr) {
      slotName = sticky->Config.Name;
      if (Status st = postToSlot(sticky->Config, message); st) {
        outcome = Outcome::FollowUp;
      } else {
        logger_.printf("dispatcher: sticky slot {} unreachable: {}", slotName, st.error().message());
      }
    } else if (prOwner != nullptr) {
      slotName = prOwner->Config.Name;
      if (Status st = verifySlotIdentity(prOwner->Config); !st) {
        logger_.printf("dispatcher: PR-owner slot {} identity check failed: {}", slotName,
                       st.error().message());
      } else if (Status sent = postToSlot(prOwner->Config, message); !sent) {
        logger_.printf("dispatcher: PR-owner slot {} unreachable: {}", slotName,
                       sent.error().message());
      } else {
        assignSlot(*prOwner, e);
        prOwner->OpenedPR = 0;
        // The new assignment supersedes a queued request for the same issue,
        // which a later drain would otherwise hand to a second slot.
        removeQueuedRequest(e.Repo, e.Issue);
        outcome = Outcome::PROwnerPickup;
      }
    } else {
      for (auto& [name, s] : slots) {
        if (!slotAvailable(name, s)) continue;
        if (Status st = verifySlotIdentity(s.Config); !st) {
          logger_.printf("dispatcher: slot {} identity check failed: {}", name, st.error().message());
          continue;
        }
        if (Status st = postToSlot(s.Config, message); !st) {
          logger_.printf("dispatcher: slot {} unreachable: {}", name, st.error().message());
          continue;
        }
        assignSlot(s, e);
        removeQueuedRequest(e.Repo, e.Issue);  // superseded, as above
        slotName = name;
        outcome = Outcome::NewAssignment;
        break;
      }
      if (outcome != Outcome::NewAssignment) {
        auto it = std::find_if(queue.begin(), queue.end(), [&](const queueEntry& q) {
          return q.work.Evt.Repo == e.Repo && q.work.Evt.Issue == e.Issue;
        });
        if (it != queue.end()) {
          it->work.Intent = intent;
          it->work.Evt = e;
          outcome = Outcome::QueueUpdate;
        } else {
          queue.push_back(queueEntry{queuedWork{e, intent}, nextQueueId_++, false});
          queueLength = queue.size();
          outcome = Outcome::Queued;
        }
      }
    }
  }

  if (outcome == Outcome::Dropped) return;
  save();

  const char* failLine = nullptr;
  std::string comment;
  switch (outcome) {
    case Outcome::FollowUp:
      logger_.printf("dispatcher: routed follow-up for issue={} repo={} to existing slot={}", e.Issue,
                     e.Repo, slotName);
      comment = fmt::format("**{}** received your follow-up: {}", slotName, intent);
      failLine = "dispatcher: post follow-up ack comment failed: {}";
      break;
    case Outcome::PROwnerPickup:
      logger_.printf("dispatcher: routed PR follow-up for issue={} repo={} to PR-owner slot={}",
                     e.Issue, e.Repo, slotName);
      comment = fmt::format("Picked up by **{}** \u2014 I'll get started on: {}", slotName, intent);
      failLine = "dispatcher: post PR-owner ack comment failed: {}";
      break;
    case Outcome::NewAssignment:
      logger_.printf("dispatcher: assigned issue={} repo={} to slot={}", e.Issue, e.Repo, slotName);
      comment = fmt::format("Picked up by **{}** \u2014 I'll get started on: {}", slotName, intent);
      failLine = "dispatcher: post ack comment failed: {}";
      break;
    case Outcome::Queued:
      logger_.printf("dispatcher: queued issue={} repo={} (queue len={})", e.Issue, e.Repo,
                     queueLength);
      comment =
          "All slots are currently busy \u2014 your request has been queued and will be picked up "
          "when one becomes available.";
      failLine = "dispatcher: post queued-ack comment failed: {}";
      break;
    case Outcome::QueueUpdate:
      logger_.printf("dispatcher: updated queued intent for issue={} repo={}", e.Issue, e.Repo);
      comment = fmt::format("Your request is already queued \u2014 updated the intent to: {}", intent);
      failLine = "dispatcher: post queue-update-ack comment failed: {}";
      break;
    case Outcome::Dropped:
      return;
  }
  if (Status st = commenter_.PostComment(e.Repo, e.Issue, comment); !st) {
    logger_.print(fmt::format(fmt::runtime(failLine), st.error().message()));
  }
}

}  // namespace tolva::dispatcher

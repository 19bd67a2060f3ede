#include "relay/webhook_translation.h"

#include <cstdint>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "events/event_kinds.h"
#include "relay/payload_path.h"
#include "support/json_writer.h"

namespace tolva::relay {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxTypeLength = 64;

bool isTypeName(std::string_view s) {
  if (s.empty() || s.size() > kMaxTypeLength) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}


std::string text(const json& v, std::initializer_list<std::string_view> path) {
  const json* x = payloadAt(v, path);
  return x != nullptr && x->is_string() ? x->get<std::string>() : std::string();
}

int64_t number(const json& v, std::initializer_list<std::string_view> path) {
  const json* x = payloadAt(v, path);
  if (x == nullptr) return 0;
  if (x->is_number_unsigned()) {
    auto u = x->get<uint64_t>();
    return u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : 0;
  }
  return x->is_number_integer() ? x->get<int64_t>() : 0;
}

bool flag(const json& v, std::initializer_list<std::string_view> path) {
  const json* x = payloadAt(v, path);
  return x != nullptr && x->is_boolean() && x->get<bool>();
}

std::string firstOf(std::initializer_list<std::string> values) {
  for (const std::string& s : values) {
    if (!s.empty()) return s;
  }
  return {};
}

std::string branchOfRef(std::string ref) {
  static constexpr std::string_view kHeads = "refs/heads/";
  if (ref.starts_with(kHeads)) ref.erase(0, kHeads.size());
  return ref;
}

bool isActionRun(std::string_view type) {
  return type == "action_run_success" || type == "action_run_failure" || type == "action_run_recover";
}

// A pull request's head branch. While the branch exists "head.ref" names it;
// once it is deleted (or its fork is) "head.ref" is the pull request's own
// ref, refs/pull/N/head, and the branch name is left in "head.label".
std::string headBranch(const json& pullRequest) {
  const std::string ref = text(pullRequest, {"head", "ref"});
  if (!ref.empty() && !ref.starts_with("refs/")) return ref;
  if (ref.starts_with("refs/heads/")) return branchOfRef(ref);
  return text(pullRequest, {"head", "label"});
}

// "#57" -> 57: the pretty ref of a pull request's run; 0 for anything else.
int64_t pullNumberOf(std::string_view prettyRef) {
  if (prettyRef.size() < 2 || prettyRef.size() > 19 || prettyRef[0] != '#') return 0;
  int64_t n = 0;
  for (char c : prettyRef.substr(1)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// An Actions run: which pull request, branch or tag it ran for. The run names
// it only in its pretty ref ("main", "v1.4.0", "#57"), which cannot tell a
// tag from a branch and gives no branch for a pull request; the payload of
// the event that started the run (a JSON text in "event_payload") can.
void describeRun(const json& run, events::WakeupEvent& e) {
  const std::string prettyRef = text(run, {"prettyref"});
  json trigger;
  if (const json* payload = payloadAt(run, {"event_payload"}); payload != nullptr && payload->is_string()) {
    trigger = json::parse(payload->get_ref<const std::string&>(), nullptr, false);
    if (trigger.is_discarded() || !trigger.is_object()) trigger = json();
  }
  e.issue = pullNumberOf(prettyRef);
  if (const json* pull = payloadAt(trigger, {"pull_request"}); pull != nullptr && pull->is_object()) {
    if (e.issue == 0) e.issue = number(*pull, {"number"});
    e.branch = headBranch(*pull);
    return;
  }
  if (e.issue != 0) return;  // a pull request's run whose payload names no branch
  const std::string ref = text(trigger, {"ref"});
  if (ref.starts_with("refs/tags/")) {
    e.tag = ref.substr(std::string_view("refs/tags/").size());
  } else if (text(trigger, {"ref_type"}) == "tag") {
    e.tag = ref;
  } else if (ref.starts_with("refs/heads/")) {
    e.branch = branchOfRef(ref);
  } else {
    e.branch = prettyRef;
  }
}

// The review events; the general header names them without "review_".
std::string reviewType(const std::string& type) {
  if (type.starts_with("pull_request_review_")) return type;
  if (type == "pull_request_approved" || type == "pull_request_rejected" || type == "pull_request_comment") {
    return "pull_request_review_" + type.substr(std::string_view("pull_request_").size());
  }
  return {};
}

}  // namespace

Result<events::WakeupEvent> translateWebhook(const WebhookHeaders& headers, std::string_view body) {
  // The specific type tells a pull-request comment from an issue comment;
  // older senders give only the general one.
  const std::string type = headers.eventType.empty() ? headers.event : headers.eventType;
  if (type.empty()) return fail("no event type (X-Forgejo-Event)");
  if (!isTypeName(type)) return fail("invalid event type");
  json p = json::parse(body, nullptr, false);
  if (p.is_discarded() || !p.is_object()) return fail("the payload is not a JSON object");

  events::WakeupEvent e;
  const std::string action = text(p, {"action"});
  e.repo = firstOf({text(p, {"repository", "full_name"}), text(p, {"run", "repository", "full_name"})});

  if (isActionRun(type)) {
    e.event = events::nameOf(events::EventKind::kActionRun);
    // A recovery comes right after the run's success, with the same run: its
    // status of its own tells the two apart.
    e.status = type == "action_run_recover" || action == "recover" ? "recovered"
                                                                    : firstOf({text(p, {"run", "status"}), action});
    e.title = text(p, {"run", "title"});
    e.user = text(p, {"run", "trigger_user", "login"});
    if (const json* run = payloadAt(p, {"run"}); run != nullptr && run->is_object()) describeRun(*run, e);
    return e;
  }

  e.issue = number(p, {"issue", "number"});
  if (e.issue == 0) e.issue = number(p, {"pull_request", "number"});
  if (e.issue == 0) e.issue = number(p, {"number"});
  e.title = firstOf({text(p, {"issue", "title"}), text(p, {"pull_request", "title"})});
  e.user = text(p, {"sender", "login"});
  const json* pull = payloadAt(p, {"pull_request"});
  const bool hasPull = pull != nullptr && pull->is_object();

  const bool comment = headers.event == "issue_comment" || type == "issue_comment" || type == "pull_request_comment";
  if (comment && payloadAt(p, {"comment"}) != nullptr && payloadAt(p, {"issue"}) != nullptr) {
    e.user = firstOf({text(p, {"comment", "user", "login"}), e.user});
    e.commentId = number(p, {"comment", "id"});
    if (action == "created" || action.empty()) {
      e.event = events::nameOf(events::EventKind::kIssueComment);
      e.comment = text(p, {"comment", "body"});
    } else {
      e.event = type + "_" + (isTypeName(action) ? action : "changed");
    }
    return e;
  }

  // A review: its text is the review's body, its user the reviewer. Forgejo
  // gives a review no id in the payload; comment_id stays for comments.
  if (const json* review = payloadAt(p, {"review"}); review != nullptr && review->is_object()) {
    if (std::string kind = reviewType(type); !kind.empty()) {
      e.event = kind;
      e.comment = text(*review, {"content"});
      if (hasPull) e.branch = headBranch(*pull);
      e.status = action;
      return e;
    }
  }

  if (type == "pull_request" && action == "closed") {
    e.event = events::nameOf(events::EventKind::kPullRequestClosed);
    if (hasPull) e.branch = headBranch(*pull);
    e.status = flag(p, {"pull_request", "merged"}) ? "merged" : "closed";
    return e;
  }

  e.event = type;
  e.status = action;
  // A push names the ref in full; branch creation and deletion name it short
  // with "ref_type"; a tag is no branch.
  if (text(p, {"ref_type"}) != "tag" && !text(p, {"ref"}).starts_with("refs/tags/")) {
    e.branch = firstOf({hasPull ? headBranch(*pull) : std::string(), branchOfRef(text(p, {"ref"}))});
  }
  return e;
}

std::string encodeEvent(const events::WakeupEvent& event) {
  JsonWriter w;
  events::writeWakeupEvent(w, event);
  return w.take();
}

}  // namespace tolva::relay

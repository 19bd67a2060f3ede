#include "relay/webhook_translation.h"

#include <cstdint>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "events/event_kinds.h"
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

// The member at `path` (object keys), or nullptr when a step is missing or
// not an object. Payload fields of an unexpected type read as absent: the
// relay passes on what it can recognise and never fails a delivery over a
// field it does not need.
const json* at(const json& v, std::initializer_list<std::string_view> path) {
  const json* cur = &v;
  for (std::string_view key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::string text(const json& v, std::initializer_list<std::string_view> path) {
  const json* x = at(v, path);
  return x != nullptr && x->is_string() ? x->get<std::string>() : std::string();
}

int64_t number(const json& v, std::initializer_list<std::string_view> path) {
  const json* x = at(v, path);
  if (x == nullptr) return 0;
  if (x->is_number_unsigned()) {
    auto u = x->get<uint64_t>();
    return u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : 0;
  }
  return x->is_number_integer() ? x->get<int64_t>() : 0;
}

bool flag(const json& v, std::initializer_list<std::string_view> path) {
  const json* x = at(v, path);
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
    e.branch = text(p, {"run", "prettyref"});
    e.status = firstOf({text(p, {"run", "status"}), action});
    e.title = text(p, {"run", "title"});
    e.user = text(p, {"run", "trigger_user", "login"});
    return e;
  }

  e.issue = number(p, {"issue", "number"});
  if (e.issue == 0) e.issue = number(p, {"pull_request", "number"});
  if (e.issue == 0) e.issue = number(p, {"number"});
  e.title = firstOf({text(p, {"issue", "title"}), text(p, {"pull_request", "title"})});
  e.user = text(p, {"sender", "login"});

  const bool comment = headers.event == "issue_comment" || type == "issue_comment" || type == "pull_request_comment";
  if (comment && at(p, {"comment"}) != nullptr && at(p, {"issue"}) != nullptr) {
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

  if (type == "pull_request" && action == "closed") {
    e.event = events::nameOf(events::EventKind::kPullRequestClosed);
    e.branch = text(p, {"pull_request", "head", "ref"});
    e.status = flag(p, {"pull_request", "merged"}) ? "merged" : "closed";
    return e;
  }

  e.event = type;
  e.status = action;
  // A push names the ref in full; branch creation and deletion name it short
  // with "ref_type"; a tag is no branch.
  if (text(p, {"ref_type"}) != "tag" && !text(p, {"ref"}).starts_with("refs/tags/")) {
    e.branch = firstOf({text(p, {"pull_request", "head", "ref"}), branchOfRef(text(p, {"ref"}))});
  }
  return e;
}

std::string encodeEvent(const events::WakeupEvent& event) {
  JsonWriter w;
  events::writeWakeupEvent(w, event);
  return w.take();
}

}  // namespace tolva::relay

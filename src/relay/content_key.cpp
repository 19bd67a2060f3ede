/*
 * Turns a webhook's type and raw JSON into a key that comes out equal for equal changes.
 * contentKey() chooses a branch by type, reads the identifying members through scalar() and joins
 * them in a fixed order; a missing id or repository ends in an empty key. digest() stands in for
 * text too long to keep whole.
 */
#include "relay/content_key.h"

#include <cstdint>
#include <initializer_list>

#include <boost/crc.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "relay/payload_path.h"
#include "relay/seen_deliveries.h"

namespace tolva::relay {
namespace {

using nlohmann::json;


// A scalar member as text ("" when absent or not a scalar).
std::string scalar(const json& v, std::initializer_list<std::string_view> path) {
  const json* x = payloadAt(v, path);
  if (x == nullptr) return "";
  if (x->is_string()) return x->get<std::string>();
  // Tested before the signed case, since is_number_integer() is also true for unsigned values and
  // int64_t cannot hold the largest of them. Floats, null, arrays and objects fall through to "".
  if (x->is_number_unsigned()) return std::to_string(x->get<uint64_t>());
  if (x->is_number_integer()) return std::to_string(x->get<int64_t>());
  if (x->is_boolean()) return x->get<bool>() ? "true" : "false";
  return "";
}

// Members joined with a separator that no member holds (a line feed is
// escaped away in JSON strings only, so it is replaced).
std::string join(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& p : parts) {
    // An empty later part still gets its separator, so values cannot shift into a neighbour's
    // place. This relies on the first part being non-empty, as the callers' literals are.
    if (!out.empty()) out.push_back('\x1f');
    for (char c : p) out.push_back(c == '\x1f' ? ' ' : c);
  }
  return out;
}

std::string digest(std::string_view text) {
  // Checksum and byte length together: "123456789" gives "cbf43926:9", empty text "00000000:0".
  boost::crc_32_type crc;
  crc.process_bytes(text.data(), text.size());
  return fmt::format("{:08x}:{}", crc.checksum(), text.size());
}

}  // namespace

ContentKey contentKey(const WebhookHeaders& headers, std::string_view body) {
  const std::string type = headers.eventType.empty() ? headers.event : headers.eventType;
  // With exceptions off, malformed JSON comes back as a discarded value instead of throwing.
  json p = json::parse(body, nullptr, false);
  if (p.is_discarded() || !p.is_object()) return {};
  const std::string repo = [&] {
    std::string r = scalar(p, {"repository", "full_name"});
    return r.empty() ? scalar(p, {"run", "repository", "full_name"}) : r;
  }();
  const std::string action = scalar(p, {"action"});
  ContentKey out;

  // Decided before the prefix tests below, because "pull_request_comment" also starts with
  // "pull_request".
  const bool comment = headers.event == "issue_comment" || type == "issue_comment" || type == "pull_request_comment";
  if (comment) {
    const std::string id = scalar(p, {"comment", "id"});
    if (id.empty() || repo.empty()) return {};
    // An edit is a new change each time; creating and deleting happen once.
    const std::string version = action == "edited" ? scalar(p, {"comment", "updated_at"}) : "";
    out.key = join({"comment", repo, id, action, version});
    out.what = fmt::format("comment {} {}", id, action.empty() ? "created" : action);
  } else if (type.starts_with("action_run")) {
    const std::string id = scalar(p, {"run", "id"});
    if (id.empty() || repo.empty()) return {};
    const std::string status = scalar(p, {"run", "status"});
    // The status is part of the key, so each step of one run counts as a change of its own.
    out.key = join({"run", repo, id, type, status});
    out.what = fmt::format("run {} {}", id, status.empty() ? type : status);
  } else if (type.starts_with("pull_request_review")) {
    // This branch has to precede the plain "pull_request" one, whose prefix matches reviews too.
    const std::string number = scalar(p, {"pull_request", "number"});
    if (number.empty() || repo.empty()) return {};
    std::string review = scalar(p, {"review", "id"});
    if (review.empty()) {
      const json* content = payloadAt(p, {"review", "content"});
      // Without a review id the text identifies the review; missing or non-string content counts
      // as empty text.
      review = digest(content != nullptr && content->is_string() ? content->get<std::string>() : "");
    }
    out.key = join({"review", repo, number, type, review, scalar(p, {"review", "type"}),
                    scalar(p, {"pull_request", "updated_at"})});
    out.what = fmt::format("review of pull request {} ({})", number, type);
  } else if (type.starts_with("pull_request")) {
    std::string number = scalar(p, {"number"});
    if (number.empty()) number = scalar(p, {"pull_request", "number"});
    if (number.empty() || repo.empty()) return {};
    out.key = join({"pull", repo, number, type, action, scalar(p, {"pull_request", "updated_at"}),
                    scalar(p, {"pull_request", "merged"})});
    out.what = fmt::format("pull request {} {}", number, action.empty() ? type : action);
  } else {
    return {};
  }
  // The 18 characters given up hold 8 hex digits, a colon and a length of up to 9 digits. The
  // digest covers the whole key, so long keys that differ only in the cut-off tail still get
  // different endings, barring a checksum collision.
  if (out.key.size() > kMaxContentKeyLength) out.key = out.key.substr(0, kMaxContentKeyLength - 18) + digest(out.key);
  return out;
}

}  // namespace tolva::relay

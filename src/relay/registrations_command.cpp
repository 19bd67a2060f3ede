#include "relay/registrations_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>
#include <vector>

#include "support/json_writer.h"
#include "support/utf8.h"

namespace tolva::relay {
namespace {

constexpr std::chrono::milliseconds kRelayTimeout{10'000};

std::string textOf(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t numberOf(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto u = it->get<uint64_t>();
    return u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : 0;
  }
  return it->is_number_integer() ? it->get<int64_t>() : 0;
}

bool flagOf(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

int64_t waitingOf(const nlohmann::json& entry) {
  return entry.contains("waiting") ? numberOf(entry, "waiting") : numberOf(entry, "queued");
}

// One column per character, control characters as spaces and bytes that are
// not UTF-8 as U+FFFD: a relay's texts cannot move the cursor or colour the
// screen.
struct Cell {
  std::string text;
  std::size_t columns = 0;
};

Cell safe(std::string_view s) {
  Cell cell;
  while (!s.empty()) {
    utf8::Rune r = utf8::decode(s);
    if (r.width == 0) {
      utf8::append(cell.text, utf8::kReplacement);
      s.remove_prefix(1);
    } else {
      const bool reorders = r.value == 0x200E || r.value == 0x200F || (r.value >= 0x202A && r.value <= 0x202E) ||
                            (r.value >= 0x2066 && r.value <= 0x2069);
      if (r.value < 0x20 || r.value == 0x7F || (r.value >= 0x80 && r.value < 0xA0) || reorders) {
        cell.text += ' ';
      } else {
        cell.text.append(s.substr(0, r.width));
      }
      s.remove_prefix(r.width);
    }
    ++cell.columns;
  }
  return cell;
}

}  // namespace

std::string formatRegistrationsTable(const nlohmann::json& list) {
  if (!list.is_array() || list.empty()) return "No registrations.\n";
  std::vector<std::vector<Cell>> rows;
  rows.push_back({safe("URL"), safe("REPO"), safe("ISSUE"), safe("BRANCH"), safe("SIGNED"), safe("WAITING"),
                  safe("DELIVERED"), safe("FAILED"), safe("LAST ERROR")});
  for (const nlohmann::json& e : list) {
    if (!e.is_object()) continue;
    const int64_t issue = numberOf(e, "issue");
    const std::string branch = textOf(e, "branch");
    const std::string error = textOf(e, "last_error");
    rows.push_back({safe(textOf(e, "url")), safe(textOf(e, "repo")), safe(issue == 0 ? "-" : std::to_string(issue)),
                    safe(branch.empty() ? "-" : branch), safe(flagOf(e, "signed") ? "yes" : "no"),
                    safe(std::to_string(waitingOf(e))), safe(std::to_string(numberOf(e, "delivered"))),
                    safe(std::to_string(numberOf(e, "failed"))), safe(error.empty() ? "-" : error)});
  }
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].columns);
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i].text;
      if (i + 1 < row.size()) line.append(widths[i] - row[i].columns + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

std::string formatRegistrationsJson(const nlohmann::json& list) {
  JsonWriter w;
  w.beginArray();
  if (list.is_array()) {
    for (const nlohmann::json& e : list) {
      if (!e.is_object()) continue;
      w.beginObject();
      w.key("url").untrustedString(textOf(e, "url"));
      w.key("repo").untrustedString(textOf(e, "repo"));
      w.key("issue").integer(numberOf(e, "issue"));
      w.key("branch").untrustedString(textOf(e, "branch"));
      w.key("signed").boolean(flagOf(e, "signed"));
      w.key("waiting").integer(waitingOf(e));
      w.key("oldest_waiting").untrustedString(textOf(e, "oldest_waiting"));
      w.key("delivered").integer(numberOf(e, "delivered"));
      w.key("failed").integer(numberOf(e, "failed"));
      w.key("dropped").integer(numberOf(e, "dropped"));
      w.key("last_success").untrustedString(textOf(e, "last_success"));
      w.key("last_error").untrustedString(textOf(e, "last_error"));
      w.key("failing_since").untrustedString(textOf(e, "failing_since"));
      w.endObject();
    }
  }
  w.endArray();
  return w.take() + "\n";
}

Status runRegistrations(const RegistrationsOptions& opts, World& world) {
  std::string base = opts.relay;
  while (!base.empty() && base.back() == '/') base.pop_back();
  HttpRequest req;
  req.url = base + "/registrations";
  req.headers = {{"Accept", "application/json"}};
  req.timeout = kRelayTimeout;
  req.maxReplyBytes = kServiceReplyBytes * 8;
  Result<HttpResponse> resp = world.http->send(req);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) {
    return fail(fmt::format("relay returned HTTP {}: {}", resp->status, resp->body.substr(0, 1024)));
  }
  const nlohmann::json list = nlohmann::json::parse(resp->body, nullptr, false);
  if (list.is_discarded() || !list.is_array()) {
    return fail(fmt::format("reading {}: the relay's answer is not a list of registrations", req.url));
  }
  *world.out << (opts.json ? formatRegistrationsJson(list) : formatRegistrationsTable(list));
  return ok();
}

}  // namespace tolva::relay

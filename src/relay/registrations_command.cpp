/*
 * Fetches a relay's registration list over HTTP and prints it as a table or as JSON.
 * runRegistrations() sends the request, rejects an answer that is not a JSON array, and hands the
 * array to one of the two formatters. Both read fields through the small helpers above them, which
 * turn a missing or wrongly typed value into an empty text, 0 or false, so an odd entry does not
 * stop the listing. Entries that are not objects are left out.
 */
#include "relay/registrations_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>
#include <vector>

#include "support/json_writer.h"
#include "support/terminal_text.h"

namespace tolva::relay {
namespace {

constexpr std::chrono::milliseconds kRelayTimeout{10'000};

std::string textOf(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unsigned values are tested first because the library's is_number_integer() is also true for
// them. One above INT64_MAX, such as 9223372036854775808, gives 0 instead of wrapping to a
// negative number; a fraction such as 2.5 gives 0 too.
int64_t numberOf(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto u = it->get<uint64_t>();
    return u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : 0;
  }
  return it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Only a JSON true counts; 1 or "true" reads as false.
bool flagOf(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

// The presence of "waiting" decides, not its type: if it is there but not a number the result is
// 0, and "queued" is not consulted.
int64_t waitingOf(const nlohmann::json& entry) {
  return entry.contains("waiting") ? numberOf(entry, "waiting") : numberOf(entry, "queued");
}

}  // namespace

std::string formatRegistrationsTable(const nlohmann::json& list) {
  if (!list.is_array() || list.empty()) return "No registrations.\n";
  std::vector<std::vector<TerminalCell>> rows;
  rows.push_back({terminalText("URL"), terminalText("REPO"), terminalText("ISSUE"), terminalText("BRANCH"), terminalText("SIGNED"), terminalText("WAITING"),
                  terminalText("DELIVERED"), terminalText("FAILED"), terminalText("LAST ERROR")});
  for (const nlohmann::json& e : list) {
    if (!e.is_object()) continue;
    const int64_t issue = numberOf(e, "issue");
    const std::string branch = textOf(e, "branch");
    const std::string error = textOf(e, "last_error");
    // Issue 0 stands for no issue and is shown as a dash, like an empty branch or error.
    rows.push_back({terminalText(textOf(e, "url")), terminalText(textOf(e, "repo")), terminalText(issue == 0 ? "-" : std::to_string(issue)),
                    terminalText(branch.empty() ? "-" : branch), terminalText(flagOf(e, "signed") ? "yes" : "no"),
                    terminalText(std::to_string(waitingOf(e))), terminalText(std::to_string(numberOf(e, "delivered"))),
                    terminalText(std::to_string(numberOf(e, "failed"))), terminalText(error.empty() ? "-" : error)});
  }
  // The header row is always there, so front() is valid, and each row has the same nine cells, so
  // widths[i] stays in range.
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].columns);
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i].text;
      // Padding counts terminal columns, not bytes, so text with multi-byte characters still lines
      // up. A one-column cell in a column five wide gets 5 - 1 + 2 = 6 spaces. The last cell gets
      // none, which avoids trailing blanks.
      if (i + 1 < row.size()) line.append(widths[i] - row[i].columns + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

// Anything but an array gives an empty array, so the output stays valid JSON.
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
  // The false argument turns exceptions off: malformed text comes back as a discarded value, which
  // the next check reports as an error rather than as an empty list.
  const nlohmann::json list = nlohmann::json::parse(resp->body, nullptr, false);
  if (list.is_discarded() || !list.is_array()) {
    return fail(fmt::format("reading {}: the relay's answer is not a list of registrations", req.url));
  }
  *world.out << (opts.json ? formatRegistrationsJson(list) : formatRegistrationsTable(list));
  return ok();
}

}  // namespace tolva::relay

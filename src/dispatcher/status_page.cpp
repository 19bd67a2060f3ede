#include "dispatcher/status_page.h"

#include <openssl/evp.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <string>

#include "dispatcher/dispatcher.h"
#include "support/text.h"

namespace tolva::dispatcher {
namespace {

// Every text that comes from an event (title, user, intent, repository) is
// put in with textContent, never as markup; the Content-Security-Policy lets
// only this page's own script and style run, so an inline handler in such a
// text would not run even if it became markup.
//
// Names, numbers and states never wrap (a slot name broken as "tolva-/slot-1"
// reads as two); the free texts of the queue (title, intent) wrap anywhere.
// A table wider than the screen scrolls sideways inside its own box.
constexpr std::string_view kStyle = R"(
body { font: 15px/1.4 system-ui, sans-serif; margin: 0 auto; padding: 12px; max-width: 60em; color: #222; }
h1 { font-size: 1.3em; margin: 0 0 8px; }
h2 { font-size: 1.05em; margin: 18px 0 6px; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 4px 6px; border-bottom: 1px solid #ddd; vertical-align: top; white-space: nowrap; }
#queue td:nth-child(4), #queue td:nth-child(5) { white-space: normal; overflow-wrap: anywhere; min-width: 4em; }
#queue td:nth-child(5) { width: 50%; }
td.empty { white-space: normal; color: #666; font-style: italic; }
.busy { color: #a15c00; font-weight: 600; }
.free, .ok { color: #1a7f37; font-weight: 600; }
.bad { color: #b00020; font-weight: 600; }
#state { color: #666; font-size: 0.9em; }
#state.down { color: #b00020; font-weight: 600; }
section.stale .scroll { opacity: 0.4; }
.stale-label { margin-left: 8px; padding: 0 6px; border-radius: 3px; background: #b00020; color: #fff; font-size: 0.75em; font-weight: 600; vertical-align: middle; }
@media (max-width: 480px) {
  body { font-size: 13px; padding: 6px; }
  table { font-size: 12px; }
  th, td { padding: 3px; }
}
)";

constexpr std::string_view kScript = R"(
"use strict";
let lastAnswer = null;  // when the dispatcher last answered
let downSince = null;   // the first failed refresh since then
function clock(d) {
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map(n => String(n).padStart(2, "0")).join(":");
}
function cell(row, text, cls, title) {
  const td = document.createElement("td");
  td.textContent = text;
  if (cls) td.className = cls;
  if (title) td.title = title;
  row.appendChild(td);
}
function fill(id, rows, emptyText, columns) {
  const body = document.getElementById(id);
  body.replaceChildren();
  if (rows.length === 0) {
    const tr = document.createElement("tr");
    const td = document.createElement("td");
    td.colSpan = columns;
    td.className = "empty";
    td.textContent = emptyText;
    tr.appendChild(td);
    body.appendChild(tr);
    return;
  }
  for (const r of rows) {
    const tr = document.createElement("tr");
    for (const [text, cls, title] of r) cell(tr, text, cls, title);
    body.appendChild(tr);
  }
}
function issueText(repo, issue) {
  return !issue && !repo ? "-" : (repo || "") + "#" + (issue || 0);
}
function listener(s) {
  const detail = String(s.listener_detail || "");
  if (s.listener === "ok") return ["ok", "ok"];
  if (s.listener === "other_slot") return ["answers as " + detail, "bad"];
  return ["unreachable", "bad", detail];
}
function markStale(stale) {
  for (const section of document.querySelectorAll("section")) {
    section.classList.toggle("stale", stale);
    const label = section.querySelector(".stale-label");
    label.hidden = !stale;
    label.textContent = stale ? "stale, as of " + clock(lastAnswer) : "";
  }
}
async function refresh() {
  const state = document.getElementById("state");
  try {
    const reply = await fetch("status", {cache: "no-store"});
    if (!reply.ok) throw new Error("HTTP " + reply.status);
    const v = await reply.json();
    const slots = Array.isArray(v.slots) ? v.slots : [];
    const queue = Array.isArray(v.queue) ? v.queue : [];
    fill("slots", slots.map(s => {
      const busy = s.status === "busy";
      return [[String(s.name)], [String(s.status), busy ? "busy" : "free"],
              [busy ? issueText(s.assigned_repo, s.assigned_issue) : "-"],
              [String(s.since || "-")],
              [s.opened_pr ? "#" + s.opened_pr : "-"],
              listener(s)];
    }), "no slots", 6);
    fill("queue", queue.map((q, i) => [[String(i + 1)], [issueText(q.repo, q.issue)], [q.user || "-"],
                                       [q.title || "-"], [q.intent || ""]]),
         "the queue is empty", 5);
    lastAnswer = new Date();
    downSince = null;
    markStale(false);
    let text = "updated " + clock(lastAnswer) + ", " + slots.length + " slot(s), " + queue.length + " queued";
    if (typeof v.caught_up === "number") text += ", caught up " + v.caught_up + " since start";
    state.className = "";
    state.textContent = text;
  } catch (err) {
    if (downSince === null) downSince = new Date();
    state.className = "down";
    state.textContent = "dispatcher not answering since " + clock(downSince) + " (" + err.message + "); retrying";
    if (lastAnswer !== null) markStale(true);
  } finally {
    setTimeout(refresh, 2000);
  }
}
refresh();
)";

std::string page() {
  std::string html = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>tolva dispatcher</title>
<style>)";
  html += kStyle;
  html += R"(</style>
</head>
<body>
<h1>tolva dispatcher</h1>
<div id="state">loading…</div>
<section id="slots-section">
<h2>Slots<span class="stale-label" hidden></span></h2>
<div class="scroll"><table>
<thead><tr><th>Slot</th><th>Status</th><th>Issue</th><th>Since</th><th>PR</th><th>Listener</th></tr></thead>
<tbody id="slots"></tbody>
</table></div>
</section>
<section id="queue-section">
<h2>Queue<span class="stale-label" hidden></span></h2>
<div class="scroll"><table>
<thead><tr><th>#</th><th>Issue</th><th>User</th><th>Title</th><th>Intent</th></tr></thead>
<tbody id="queue"></tbody>
</table></div>
</section>
<script>)";
  html += kScript;
  html += R"(</script>
</body>
</html>
)";
  return html;
}

// 'sha256-<base64>' of an inline script or style, for the policy.
std::string sourceHash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n)) + "'";
}

const std::string& policy() {
  static const std::string p = "default-src 'none'; connect-src 'self'; script-src " + sourceHash(kScript) +
                               "; style-src " + sourceHash(kStyle) +
                               "; img-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  return p;
}

// The page's document, made at most once per kStatusReuse: a request that
// comes while one is being made waits for it and takes it.
class StatusDocument {
 public:
  explicit StatusDocument(StatusSources sources) : sources_(std::move(sources)) {}

  ServerResponse answer() {
    std::lock_guard lock(mu_);
    if (made_ && std::chrono::steady_clock::now() - madeAt_ < kStatusReuse) return reply(text_);
    StatusView view = sources_.view();
    if (sources_.checkListeners) sources_.checkListeners(view.slots);
    if (sources_.caughtUp) view.caughtUp = sources_.caughtUp();
    text_ = formatStatusPageJson(view, sources_.now());
    text_.pop_back();  // ServerResponse::json adds the newline
    made_ = true;
    madeAt_ = std::chrono::steady_clock::now();
    return reply(text_);
  }

 private:
  static ServerResponse reply(const std::string& text) {
    ServerResponse r = ServerResponse::json(text);
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
  }

  const StatusSources sources_;
  std::mutex mu_;
  bool made_ = false;
  std::chrono::steady_clock::time_point madeAt_;
  std::string text_;
};

}  // namespace

std::string_view statusPageHtml() {
  static const std::string html = page();
  return html;
}

ServerResponse handleStatusPage(ServerRequest&) {
  ServerResponse r;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"},
               {"Content-Security-Policy", policy()},
               {"X-Content-Type-Options", "nosniff"},
               {"Cache-Control", "no-store"}};
  r.body = std::string(statusPageHtml());
  return r;
}

std::vector<Route> statusPageRoutes(StatusSources sources) {
  auto document = std::make_shared<StatusDocument>(std::move(sources));
  return {
      Route{.path = "/",
            .methods = {"GET"},
            .bodyLimit = 0,
            .handler = handleStatusPage,
            .quick = alwaysAtOnce(handleStatusPage)},
      // On a worker: the listener checks take up to kListenerCheckTimeout.
      Route{.path = "/status",
            .methods = {"GET"},
            .bodyLimit = 0,
            .handler = [document](ServerRequest&) { return document->answer(); }},
  };
}

StatusView dispatcherView(const Dispatcher& dispatcher) {
  StatusView view;
  for (const auto& [name, s] : dispatcher.slotsSnapshot()) {
    SlotRow row;
    row.name = name;
    row.url = s.config.url;
    row.status = s.status;
    row.repo = s.assignedRepo;
    row.issue = s.assignedIssue;
    row.assignedAt = s.assignedAt;
    row.openedPr = s.openedPr;
    view.slots.push_back(std::move(row));
  }
  for (const QueuedWork& q : dispatcher.queueSnapshot()) {
    view.queue.push_back(QueueRow{q.evt.repo, q.evt.issue, q.evt.user, q.intent, q.evt.title});
  }
  return view;
}

std::optional<int64_t> sampleValue(std::string_view exposition, std::string_view name) {
  for (std::string_view line : splitOn(exposition, '\n')) {
    if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != ' ') continue;
    std::string_view value = line.substr(name.size() + 1);
    if (std::size_t blank = value.find(' '); blank != std::string_view::npos) value = value.substr(0, blank);
    double number = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc() || ptr != value.data() + value.size() || !(number >= 0) || number > 9e15) return {};
    return static_cast<int64_t>(number);
  }
  return {};
}

}  // namespace tolva::dispatcher

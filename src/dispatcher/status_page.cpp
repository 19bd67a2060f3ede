/*
 * Serves a self-contained HTML page whose script polls the dispatcher's "slots" and "queue" from
 * the browser every two seconds. The page is put together once from the style and script
 * constants, and the Content-Security-Policy is built once from hashes of those same constants.
 * Browsers compare the hashes with the exact text between the tags, so page and policy must come
 * from identical bytes. The server puts no dispatcher state into the HTML; the data arrives
 * through the script's own requests.
 */
#include "dispatcher/status_page.h"

#include <openssl/evp.h>

#include <string>

namespace tolva::dispatcher {
namespace {

// Every text that comes from an event (title, user, intent, repository) is
// put in with textContent, never as markup; the Content-Security-Policy lets
// only this page's own script and style run, so an inline handler in such a
// text would not run even if it became markup.
constexpr std::string_view kStyle = R"(
body { font: 15px/1.4 system-ui, sans-serif; margin: 0 auto; padding: 12px; max-width: 60em; color: #222; }
h1 { font-size: 1.3em; margin: 0 0 8px; }
h2 { font-size: 1.05em; margin: 18px 0 6px; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 4px 6px; border-bottom: 1px solid #ddd; vertical-align: top; }
td { overflow-wrap: anywhere; }
.busy { color: #a15c00; font-weight: 600; }
.free { color: #1a7f37; font-weight: 600; }
#state { color: #666; font-size: 0.9em; }
#state.down { color: #b00020; font-weight: 600; }
.empty { color: #666; font-style: italic; }
)";

// refresh waits for both replies before it touches a table. If either request fails, the old rows
// stay and only the state line changes, until the next tick tries again. The request paths are
// relative, so they resolve against the page's own address. since() leaves the cell blank for a
// time that does not parse or is the zero time of year 1; 7500 seconds show as "2h 5m ago". Text
// added here must not contain a closing parenthesis directly followed by a double quote, which
// would end the raw string.
constexpr std::string_view kScript = R"(
"use strict";
function cell(row, text, cls) {
  const td = document.createElement("td");
  td.textContent = text;
  if (cls) td.className = cls;
  row.appendChild(td);
}
function since(at) {
  const t = Date.parse(at);
  if (isNaN(t) || t <= 0 || at.startsWith("0001-")) return "";
  let s = Math.max(0, Math.floor((Date.now() - t) / 1000));
  if (s < 60) return s + "s ago";
  if (s < 3600) return Math.floor(s / 60) + "m ago";
  if (s < 86400) return Math.floor(s / 3600) + "h " + Math.floor(s % 3600 / 60) + "m ago";
  return Math.floor(s / 86400) + "d ago";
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
    for (const [text, cls] of r) cell(tr, text, cls);
    body.appendChild(tr);
  }
}
async function refresh() {
  const state = document.getElementById("state");
  try {
    const [slots, queue] = await Promise.all(
      [fetch("slots", {cache: "no-store"}), fetch("queue", {cache: "no-store"})].map(
        p => p.then(r => { if (!r.ok) throw new Error("HTTP " + r.status); return r.json(); })));
    const names = Object.keys(slots.slots || {}).sort();
    fill("slots", names.map(name => {
      const s = slots.slots[name];
      const busy = s.status === "busy";
      return [[name], [String(s.status), busy ? "busy" : "free"],
              [busy ? (s.assigned_repo || "") + "#" + (s.assigned_issue || "") : ""],
              [busy ? since(String(s.assigned_at || "")) : ""],
              [s.opened_pr ? "#" + s.opened_pr : ""]];
    }), "no slots", 5);
    fill("queue", (Array.isArray(queue) ? queue : []).map((q, i) => {
      const e = q.evt || {};
      return [[String(i + 1)], [(e.repo || "") + "#" + (e.issue || "")], [e.user || ""],
              [e.title || ""], [q.intent || ""]];
    }), "the queue is empty", 5);
    state.className = "";
    state.textContent = "updated " + new Date().toLocaleTimeString() + ", " + names.length +
                        " slot(s), " + (slots.queue_length || 0) + " queued";
  } catch (err) {
    state.className = "down";
    state.textContent = "dispatcher not answering (" + err.message + "); retrying";
  }
}
refresh();
setInterval(refresh, 2000);
)";

std::string page() {
  std::string html = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>tolva dispatcher</title>
<style>)";
  // Goes in directly between the tags: even one added space or newline would change the hashed
  // text, and the browser would refuse the style. The same holds for the script below.
  html += kStyle;
  html += R"(</style>
</head>
<body>
<h1>tolva dispatcher</h1>
<div id="state">loading…</div>
<h2>Slots</h2>
<table>
<thead><tr><th>Slot</th><th>Status</th><th>Issue</th><th>Assigned</th><th>PR</th></tr></thead>
<tbody id="slots"></tbody>
</table>
<h2>Queue</h2>
<table>
<thead><tr><th>#</th><th>Issue</th><th>User</th><th>Title</th><th>Intent</th></tr></thead>
<tbody id="queue"></tbody>
</table>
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
  // Base64 turns every 3 bytes, or part of 3, into 4 characters, and EVP_EncodeBlock adds a
  // terminating NUL, hence the extra byte. A SHA-256 digest of 32 bytes gives 44 characters; the
  // returned count leaves out the NUL.
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n)) + "'";
}

// Everything is refused unless a directive opens it: connect-src 'self' is what lets the script
// fetch "slots" and "queue", and the two hashes admit the inline blocks. A new image, font or
// outside script would need its own directive. The static is initialised once, even when several
// threads call this at the same time.
const std::string& policy() {
  static const std::string p = "default-src 'none'; connect-src 'self'; script-src " + sourceHash(kScript) +
                               "; style-src " + sourceHash(kStyle) +
                               "; img-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  return p;
}

}  // namespace

// The view points into a function-local static, so it stays valid after the call and callers need
// not copy it to keep it.
std::string_view statusPageHtml() {
  static const std::string html = page();
  return html;
}

// The request is not looked at: every call gets the same headers and body. With no-store, a
// browser fetches the page anew instead of reusing an older copy whose script might no longer
// match the dispatcher.
ServerResponse handleStatusPage(ServerRequest&) {
  ServerResponse r;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"},
               {"Content-Security-Policy", policy()},
               {"X-Content-Type-Options", "nosniff"},
               {"Cache-Control", "no-store"}};
  // The response owns its body, so each one gets its own copy of the shared page.
  r.body = std::string(statusPageHtml());
  return r;
}

}  // namespace tolva::dispatcher

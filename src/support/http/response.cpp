/*
 * Turns a ServerResponse into the HTTP/1.1 bytes that go on the wire, and builds the common error
 * and JSON replies. renderResponse cleans the handler's headers, then adds the ones that frame the
 * message itself, so a handler cannot contradict the body length or the connection's own decision
 * to close. A missing Content-Type is guessed from the body and a missing Date comes from a
 * per-thread cache. Nothing here takes a lock, so workers and the I/O thread can render at the
 * same time.
 */
#include "support/http/response.h"

#include <boost/beast/http/status.hpp>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "support/text.h"

namespace tolva {

namespace http = boost::beast::http;

namespace {

// "content-type" -> "Content-Type"; names with other than token characters stay as given.
std::string canonicalHeaderName(std::string_view name) {
  for (char c : name) {
    // strchr also finds the terminating NUL of its list, so a NUL in the name has to be ruled out
    // separately.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr) ||
        c == '\0') {
      return std::string(name);
    }
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // Capitals inside a word are lost: "ETag" becomes "Etag".
    c = upper ? upperCase(c) : lowerCase(c);
    upper = c == '-';
  }
  return out;
}

void appendReasonPhrase(std::string& out, int status) {
  auto code = http::int_to_status(static_cast<unsigned>(status));
  // A code Beast does not know, such as 299, still gets a phrase: "status code 299".
  if (code == http::status::unknown) {
    out += "status code ";
    out += std::to_string(status);
    return;
  }
  auto reason = http::obsolete_reason(code);
  out.append(reason.data(), reason.size());
}

std::string sniffContentType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  size_t i = 0;
  while (i < head.size() && std::strchr("\t\n\f\r ", head[i]) != nullptr) ++i;
  // 14 is the length of "<!doctype html", the longest prefix compared below.
  std::string start = lowerCase(std::string(head.substr(i, 14)));
  if (start.starts_with("<!doctype html") || start.starts_with("<html")) return "text/html; charset=utf-8";
  // Unsigned, so that UTF-8 bytes from 0x80 up count as text instead of comparing as negative and
  // below 0x20.
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string stripLineBreaks(std::string s) {
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

}  // namespace

// The reference is to the calling thread's own string, which a later call on that thread may
// overwrite.
const std::string& httpDate() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Made once a second per thread: every reply carries it.
  thread_local std::time_t cachedAt = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now == cachedAt) return cached;
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  cachedAt = now;
  cached = buf;
  return cached;
}

std::string renderResponse(const ServerResponse& r, bool head, bool closeAfter) {
  const int status = (r.status < 100 || r.status > 999) ? 500 : r.status;
  // 1xx, 204 and 304 replies carry neither body nor Content-Length, even if the handler set a
  // body.
  const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  const bool withBody = bodyAllowed && !head;
  std::string out;
  // Every reply is written here: one buffer, sized once for the usual head.
  out.reserve(160 + (withBody ? r.body.size() : 0));
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  appendReasonPhrase(out, status);
  out += "\r\n";
  bool hasDate = false, hasType = false;
  for (const auto& [rawName, value] : r.headers) {
    std::string name = canonicalHeaderName(stripLineBreaks(rawName));
    // The comparison relies on the canonical spelling, so "content-length" is dropped too. Other
    // repeated headers all go out, in order.
    if (name.empty() || name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection") {
      continue;
    }
    hasDate = hasDate || name == "Date";
    hasType = hasType || name == "Content-Type";
    out += name;
    out += ": ";
    out += stripLineBreaks(value);
    out += "\r\n";
  }
  if (bodyAllowed && !hasType && !r.body.empty()) {
    out += "Content-Type: ";
    out += sniffContentType(r.body);
    out += "\r\n";
  }
  if (!hasDate) {
    out += "Date: ";
    out += httpDate();
    out += "\r\n";
  }
  // A HEAD reply states the size of the body it leaves out, and an empty body gives an explicit 0,
  // so a kept connection's client knows where the reply ends.
  if (bodyAllowed) {
    out += "Content-Length: ";
    out += std::to_string(r.body.size());
    out += "\r\n";
  }
  if (closeAfter) out += "Connection: close\r\n";
  out += "\r\n";
  if (withBody) out += r.body;
  return out;
}

ServerResponse ServerResponse::error(int status, std::string_view message) {
  ServerResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(message) + "\n";
  return r;
}

// The text must already be valid JSON; it is not checked.
ServerResponse ServerResponse::json(std::string encoded) {
  ServerResponse r;
  r.status = 200;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(encoded);
  r.body += '\n';
  return r;
}

}  // namespace tolva

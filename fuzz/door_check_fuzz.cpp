// The services' door check against web pages, on the headers a request
// brings. Input: up to five lines, the method then Host, Origin,
// Sec-Fetch-Site and Content-Type; a header line that is a lone "-" (or
// missing) means the header is absent. A method line ending in "!" is for a
// route that does not take POST (the "!" is not part of the method).
//
// Properties, checked against rules written out here independently:
// - a refusal reason is one line with no control byte (it goes into a log);
// - a request let in has a Host (when any) that is "localhost", the allowed
//   name, four decimal parts of 0..255, or a bracketed address inet_pton
//   reads as IPv6, each with an optional port of 1 to 5 digits up to 65535;
// - its Origin (when any) is "http://" + Host, in any letter case, up to a
//   default port ":80";
// - its Sec-Fetch-Site (when any) is same-origin or none;
// - a POST to a route that takes POST has a JSON media type.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "support/http/browser_guard.h"
#include "support/text.h"

namespace {

std::vector<std::optional<std::string>> lines(std::string_view s, std::size_t n) {
  std::vector<std::optional<std::string>> out;
  while (out.size() < n) {
    if (s.empty() && !out.empty()) {
      out.emplace_back(std::nullopt);
      continue;
    }
    auto nl = s.find('\n');
    std::string line(s.substr(0, nl));
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
    if (line == "-") {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(line);
    }
  }
  return out;
}

bool portOk(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 65535;
}

bool quadOk(std::string_view h) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = h.find('.', start);
    std::string_view part = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3) return false;
    unsigned v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool hostOk(const std::string& host) {
  std::string name = tolva::lowerCase(host);
  if (!name.empty() && name[0] == '[') {
    auto close = name.find(']');
    if (close == std::string::npos) return false;
    std::string inner = name.substr(1, close - 1);
    unsigned char buf[16];
    if (inner.size() > 45 || ::inet_pton(AF_INET6, inner.c_str(), buf) != 1) return false;
    std::string rest = name.substr(close + 1);
    return rest.empty() || (rest[0] == ':' && portOk(std::string_view(rest).substr(1)));
  }
  auto colon = name.find(':');
  std::string bare = name.substr(0, colon);
  if (colon != std::string::npos && !portOk(std::string_view(name).substr(colon + 1))) return false;
  return bare == "localhost" || bare == "allowed.example" || quadOk(bare);
}

std::string dropPort80(std::string s) {
  if (s.size() >= 3 && s.compare(s.size() - 3, 3, ":80") == 0) s.resize(s.size() - 3);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = lines(tolva::fuzz::asText(data, size), 5);
  std::string method = in[0].value_or("");
  const bool takesPost = !method.ends_with('!');
  if (!takesPost) method.pop_back();
  tolva::BrowserGuard::Headers h{.host = in[1], .origin = in[2], .fetchSite = in[3], .contentType = in[4]};
  const tolva::BrowserGuard guard({"Allowed.Example"});
  std::optional<std::string> refusal = guard.refusal(method, takesPost, h);
  if (refusal) {
    for (char c : *refusal) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, *refusal);
    return 0;
  }
  if (h.host) FUZZ_CHECK(hostOk(*h.host), *h.host);
  if (h.origin) {
    FUZZ_CHECK(h.host.has_value(), *h.origin);
    FUZZ_CHECK(dropPort80(tolva::lowerCase(*h.origin)) == dropPort80("http://" + tolva::lowerCase(*h.host)),
               *h.origin);
  }
  if (h.fetchSite) {
    FUZZ_CHECK(tolva::equalsIgnoreCase(*h.fetchSite, "same-origin") || tolva::equalsIgnoreCase(*h.fetchSite, "none"),
               *h.fetchSite);
  }
  if (method == "POST" && takesPost) {
    FUZZ_CHECK(h.contentType.has_value(), method);
    std::string type = tolva::lowerCase(h.contentType->substr(0, h.contentType->find(';')));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    std::size_t lead = type.find_first_not_of(" \t");
    FUZZ_CHECK(lead != std::string::npos && type.substr(lead) == "application/json", *h.contentType);
  }
  return 0;
}

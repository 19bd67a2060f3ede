/*
 * Judges a request by its head alone and returns the reason for refusing it, or nothing. The
 * overload taking a request gathers the four headers of interest and hands them to the overload
 * that applies the rules, in the order Host, Origin, Sec-Fetch-Site, Content-Type; the first rule
 * broken supplies the text. Host values go through splitHost(), which hostAllowed() and
 * isIpLiteralHost() share, so both agree on what a well-formed value is.
 */
#include "support/http/browser_guard.h"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "support/quote.h"
#include "support/text.h"

namespace tolva {
namespace {

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isPort(std::string_view s) {
  // The length check comes before the arithmetic: five digits reach at most 99999, which cannot
  // overflow, and the last line then turns away 65536 and up.
  if (!isDigits(s) || s.size() > 5) return false;
  unsigned value = 0;
  for (char c : s) value = value * 10 + static_cast<unsigned>(c - '0');
  return value <= 65535;
}

// Four decimal parts of at most three digits, each up to 255: the only form
// in which a browser sends an IPv4 address (it rewrites 127.1 or 0x7f.0.0.1).
bool isDottedQuad(std::string_view s) {
  int parts = 0;
  while (true) {
    auto dot = s.find('.');
    // Without a dot the part is the whole rest. "1.2.3." ends in an empty part, which isDigits()
    // rejects, and "127.1" fails the final count with two parts.
    std::string_view part = s.substr(0, dot);
    if (!isDigits(part) || part.size() > 3) return false;
    unsigned value = 0;
    for (char c : part) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// Splits "name:port" and "[v6]:port" into the host and whether the port part
// (when present) is sound.
struct HostAndPort {
  std::string_view host;
  bool bracketed = false;
  // Stays false on the early return for an unclosed bracket, so callers must test it before using
  // the host.
  bool sound = false;
};

HostAndPort splitHost(std::string_view value) {
  HostAndPort out;
  if (value.starts_with('[')) {
    auto close = value.find(']');
    if (close == std::string_view::npos) return out;
    // For "[::1]:8080" the bracket closes at index 4, so the host is the three characters "::1"
    // and the rest is ":8080".
    out.host = value.substr(1, close - 1);
    out.bracketed = true;
    std::string_view rest = value.substr(close + 1);
    out.sound = rest.empty() || (rest.starts_with(':') && isPort(rest.substr(1)));
    return out;
  }
  // Cutting at the first colon makes an unbracketed "::1" unsound, as its host is empty; "a:1:2"
  // fails too, because "1:2" is not a port.
  auto colon = value.find(':');
  out.host = value.substr(0, colon);
  out.sound = !out.host.empty() && (colon == std::string_view::npos || isPort(value.substr(colon + 1)));
  return out;
}

bool isIpv6(std::string_view s) {
  if (s.empty() || s.size() > 45) return false;
  // inet_pton needs a terminated string, which a view does not promise.
  std::string text(s);
  unsigned char buf[16];
  return ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// The media type of a Content-Type value: what comes before any parameter,
// without blanks around it.
std::string_view mediaType(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

// "127.0.0.1:80" and "127.0.0.1" are one origin over http.
std::string withoutDefaultPort(std::string value) {
  if (value.ends_with(":80")) value.resize(value.size() - 3);
  return value;
}

}  // namespace

bool isIpLiteralHost(std::string_view host) {
  HostAndPort hp = splitHost(host);
  if (!hp.sound) return false;
  return hp.bracketed ? isIpv6(hp.host) : isDottedQuad(hp.host);
}

BrowserGuard::BrowserGuard(std::vector<std::string> allowedHosts) : allowedHosts_(std::move(allowedHosts)) {
  // Lowered once here, so hostAllowed() has to lower only the incoming name.
  for (std::string& h : allowedHosts_) h = lowerCase(std::move(h));
}

Status BrowserGuard::checkHostFlag(std::string_view value) {
  // The empty test must come first, since front() on an empty view is undefined.
  bool sound = !value.empty() && value.size() <= 253 && std::all_of(value.begin(), value.end(), isHostNameChar) &&
               value.front() != '.' && value.front() != '-';
  if (!sound) {
    return fail(fmt::format("invalid --allow-host {}: expected a host name such as dispatcher.lan", quote(value)));
  }
  return ok();
}

bool BrowserGuard::hostAllowed(std::string_view value) const {
  HostAndPort hp = splitHost(value);
  if (!hp.sound) return false;
  // Brackets admit nothing but IPv6, so "[localhost]" is refused although the bare name passes.
  // The port plays no part in the match: an allowed name is good on any port.
  if (hp.bracketed) return isIpv6(hp.host);
  if (isDottedQuad(hp.host)) return true;
  std::string name = lowerCase(std::string(hp.host));
  if (name == "localhost") return true;
  return std::find(allowedHosts_.begin(), allowedHosts_.end(), name) != allowedHosts_.end();
}

std::optional<std::string> BrowserGuard::refusal(std::string_view method, bool takesPost,
                                                 const Headers& h) const {
  if (h.host && !hostAllowed(*h.host)) {
    return fmt::format("Host {} is not an IP address, localhost or an --allow-host name", quoteCut(*h.host));
  }
  if (h.origin) {
    const std::string own = withoutDefaultPort("http://" + lowerCase(h.host.value_or("")));
    if (!h.host || withoutDefaultPort(lowerCase(*h.origin)) != own) {
      return fmt::format("cross-origin request (Origin {})", quoteCut(*h.origin));
    }
  }
  if (h.fetchSite && !equalsIgnoreCase(*h.fetchSite, "same-origin") && !equalsIgnoreCase(*h.fetchSite, "none")) {
    return fmt::format("cross-site request (Sec-Fetch-Site {})", quoteCut(*h.fetchSite));
  }
  // A POST to a route that does not take it passes here without a look at its Content-Type.
  if (method == "POST" && takesPost) {
    if (!h.contentType) return std::string("no Content-Type (application/json required)");
    if (!equalsIgnoreCase(mediaType(*h.contentType), "application/json")) {
      return fmt::format("Content-Type {} is not application/json", quoteCut(*h.contentType));
    }
  }
  return std::nullopt;
}

std::optional<std::string> BrowserGuard::refusal(const ServerRequest& request, const Route& route) const {
  Headers h;
  struct Wanted {
    std::string_view name;
    std::optional<std::string>* into;
  };
  const Wanted wanted[] = {{"Host", &h.host},
                           {"Origin", &h.origin},
                           {"Sec-Fetch-Site", &h.fetchSite},
                           {"Content-Type", &h.contentType}};
  // Filled only when the request keeps no list of its own; declared out here because `all` may
  // point to it through the loop below.
  HeaderList copy;
  const HeaderList* all = request.headersKept();
  if (!all) {
    copy = request.headers();
    all = &copy;
  }
  for (const auto& [name, value] : *all) {
    for (const Wanted& w : wanted) {
      if (!equalsIgnoreCase(name, w.name)) continue;
      // A repeat is refused even when both values agree, so the rules never have to pick one of
      // two.
      if (*w.into) return fmt::format("more than one {} header", w.name);
      *w.into = value;
    }
  }
  const bool takesPost = std::find(route.methods.begin(), route.methods.end(), "POST") != route.methods.end();
  return refusal(request.method(), takesPost, h);
}

HttpServer::DoorCheck BrowserGuard::doorCheck() const {
  // The closure owns its guard through a shared pointer, so it may outlive this object, and copies
  // of the closure share one guard.
  return [guard = std::make_shared<const BrowserGuard>(*this)](const ServerRequest& request, const Route& route) {
    return guard->refusal(request, route);
  };
}

}  // namespace tolva

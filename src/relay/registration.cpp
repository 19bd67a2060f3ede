/*
 * Decides which agent registrations are acceptable, which events each one receives and where its
 * callback URL may point. A JSON body goes through decodeRegistration into checkRegistration,
 * which looks only at the fields themselves. checkTarget is a separate step that neither of them
 * calls, because it also needs the caller's address and the relay's own port and addresses. Its
 * address comparisons are plain string comparisons, so they rely on canonicalIp giving each
 * address one spelling, and machineAddresses returns its list in that same form.
 */
#include "relay/registration.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "support/http_client.h"
#include "support/json_reader.h"
#include "support/lan_address.h"
#include "support/network.h"
#include "support/quote.h"
#include "support/repo_name.h"

namespace tolva::relay {
namespace {

// The loop variable is unsigned on purpose: where char is signed, UTF-8 bytes from 0x80 up would
// be negative, compare below 0x20 and make a non-ASCII branch name look like control characters.
bool hasControlCharacter(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Folds only A to Z, whatever the locale; other bytes must be identical.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of a URL as libcurl reads it; empty when it has none.
std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  std::string out;
  // The text belongs to libcurl, so it is copied before curl_free releases it; curl_free accepts
  // the null left by a failed call.
  if (curl_url_get(u, part, &value, flags) == CURLUE_OK && value != nullptr) out = value;
  curl_free(value);
  return out;
}

// Null means either that no handle could be allocated or that libcurl refused the text. Callers
// must test it before asking for a part.
std::unique_ptr<CURLU, CurlUrlDeleter> parsedUrl(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return nullptr;
  return u;
}

// An IP address in one canonical text form (an IPv4-mapped IPv6 address as
// its IPv4 address), or nothing for text that is no IP address.
std::optional<std::string> canonicalIp(std::string_view text) {
  std::string s(text);
  // libcurl returns an IPv6 host with its brackets, which inet_pton does not read: "[::1]" becomes
  // "::1". A zone such as the "%eth0" in "fe80::1%eth0" is dropped for the same reason.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (const auto zone = s.find('%'); zone != std::string::npos) s.erase(zone);
  char out[INET6_ADDRSTRLEN] = {};
  unsigned char v4[4];
  // Going through the binary form and back removes differences in spelling: "0:0:0:0:0:0:0:1"
  // comes out as "::1".
  if (::inet_pton(AF_INET, s.c_str(), v4) == 1) {
    return ::inet_ntop(AF_INET, v4, out, sizeof out) ? std::optional<std::string>(out) : std::nullopt;
  }
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, s.c_str(), v6) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped, kMapped + 12, v6)) {
    return ::inet_ntop(AF_INET, v6 + 12, out, sizeof out) ? std::optional<std::string>(out) : std::nullopt;
  }
  return ::inet_ntop(AF_INET6, v6, out, sizeof out) ? std::optional<std::string>(out) : std::nullopt;
}

// 0.0.0.0/8 and ::, which a connection takes to this machine.
bool isUnspecified(const std::string& ip) { return ip == "::" || ip.starts_with("0."); }

// Printable ASCII without spaces: what may travel in a header or a file.
bool isPlainToken(std::string_view s) {
  // An empty string passes, so a caller that needs a value must check the length itself.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

// The URL's scheme (lower case) and host, as libcurl's own parser reads them,
// so the URL the relay checks is the URL it later calls.
Status checkCallbackUrl(const std::string& url) {
  const auto bad = [&](std::string_view why) {
    return fail(fmt::format("invalid url {}: {}", quote(url), why));
  };
  if (url.empty()) return bad("empty");
  if (url.size() > kMaxUrlLength) return bad(fmt::format("longer than {} bytes", kMaxUrlLength));
  if (hasControlCharacter(url) || url.find(' ') != std::string::npos) return bad("contains spaces or control characters");
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return bad("cannot be parsed");
  // No default scheme: a bare "host:port/path" is refused, not guessed at.
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return bad("cannot be parsed");
  char* scheme = nullptr;
  char* host = nullptr;
  const bool gotScheme = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
  const bool gotHost = curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
  const std::string s = gotScheme && scheme ? scheme : "";
  const std::string h = gotHost && host ? host : "";
  curl_free(scheme);
  curl_free(host);
  if (s != "http" && s != "https") return bad("the scheme must be http or https");
  // libcurl reads "http:///x" as host "x"; a URL whose authority is empty
  // names no host, whatever a lenient parser makes of it.
  const std::size_t authority = url.find("://");
  if (h.empty() || authority == std::string::npos || url.compare(authority + 3, 1, "/") == 0) return bad("no host");
  return ok();
}

}  // namespace

// Stops at the first field that fails. The messages for key and token give only the expected form
// and never repeat the value, unlike those for branch and URL.
Status checkRegistration(const AgentRegistration& r) {
  if (Status st = checkRepoName(r.repo); !st) return st;
  if (r.issue < 0) return fail(fmt::format("invalid issue {}: must not be negative", r.issue));
  if (r.branch.size() > kMaxBranchLength || hasControlCharacter(r.branch)) {
    return fail(fmt::format("invalid branch {}", quote(r.branch)));
  }
  // An empty key is allowed and skips the minimum length; a key that is given must meet both
  // bounds.
  if (!r.key.empty() && (r.key.size() < kMinKeyLength || r.key.size() > kMaxKeyLength || !isPlainToken(r.key))) {
    return fail(fmt::format("invalid key: expected {} to {} printable characters", kMinKeyLength, kMaxKeyLength));
  }
  if (r.token.size() > kMaxTokenLength || !isPlainToken(r.token)) {
    return fail(fmt::format("invalid token: expected at most {} printable characters", kMaxTokenLength));
  }
  return checkCallbackUrl(r.url);
}

Result<AgentRegistration> decodeRegistration(std::string_view body) {
  Result<nlohmann::json> parsed = parseJson(body);
  if (!parsed) return fail("invalid JSON");
  if (!parsed->is_object()) return fail("expected a JSON object");
  AgentRegistration r;
  Result<std::string> repo = getString(*parsed, "repo");
  Result<int64_t> issue = getInt64(*parsed, "issue");
  Result<std::string> branch = getString(*parsed, "branch");
  Result<std::string> url = getString(*parsed, "url");
  Result<std::string> key = getString(*parsed, "key");
  Result<std::string> token = getString(*parsed, "token");
  // Reports the first field in this order that could not be read. The pointers refer into the
  // results above, which outlive the loop.
  for (const Error* e : {repo ? nullptr : &repo.error(), issue ? nullptr : &issue.error(),
                         branch ? nullptr : &branch.error(), url ? nullptr : &url.error(),
                         key ? nullptr : &key.error(), token ? nullptr : &token.error()}) {
    if (e != nullptr) return fail(*e);
  }
  // The values are positional and five of them are strings, so a swapped pair would still compile
  // and put, say, the token where the key belongs.
  r = {*repo, *issue, *branch, *url, *key, *token};
  if (Status st = checkRegistration(r); !st) return fail(st.error());
  return r;
}

// The repository must match; after that, issue and branch are alternatives, not joint conditions.
// With issue 7 and branch "fix", an event for issue 7 on another branch matches, and so does one
// on "fix" with another issue. With neither set, every event of the repository matches.
bool registrationMatches(const AgentRegistration& r, const events::WakeupEvent& e) {
  if (!equalsIgnoringAsciiCase(r.repo, e.repo)) return false;
  if (r.issue == 0 && r.branch.empty()) return true;
  // Without the zero test, a registration for a branch alone would match every event whose issue
  // is 0. The empty test on the branch below prevents the same for events without a branch. Branch
  // names are compared with case, unlike the repository.
  if (r.issue != 0 && r.issue == e.issue) return true;
  return !r.branch.empty() && r.branch == e.branch;
}

std::string loggedRegistration(const AgentRegistration& registration) {
  // Works on a copy, because the key and token must be blanked before the JSON is built while the
  // caller's registration keeps them.
  AgentRegistration shown = registration;
  shown.url = redactedUrl(shown.url);
  shown.key.clear();
  shown.token.clear();
  return agentRegistrationJson(shown);
}

std::vector<std::string> machineAddresses() {
  std::vector<std::string> out;
  Result<std::vector<NetworkInterface>> interfaces = listNetworkInterfaces();
  // If the interfaces cannot be listed the result is empty; checkTarget still recognises loopback
  // and unspecified addresses by itself.
  if (!interfaces) return out;
  for (const NetworkInterface& i : *interfaces) {
    for (const std::vector<uint8_t>& a : i.addresses) {
      char text[INET6_ADDRSTRLEN] = {};
      // The family follows from the length, 4 or 16 bytes; an entry of another length is skipped
      // by the test below.
      const int family = a.size() == 4 ? AF_INET : AF_INET6;
      if ((a.size() == 4 || a.size() == 16) && ::inet_ntop(family, a.data(), text, sizeof text) != nullptr) {
        if (std::optional<std::string> ip = canonicalIp(text)) out.push_back(*ip);
      }
    }
  }
  return out;
}

Status checkTarget(const std::string& url, std::string_view peer, const TargetRules& rules) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u = parsedUrl(url);
  if (!u) return fail("the URL cannot be parsed");
  const std::string host = urlPart(u.get(), CURLUPART_HOST);
  const std::string portText = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const std::optional<std::string> ip = canonicalIp(host);
  std::string lowerHost = host;
  std::transform(lowerHost.begin(), lowerHost.end(), lowerHost.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  // A name is checked against the relay itself only where it is loopback by
  // definition; the other names are the operator's (--allow-any-target).
  const bool loopbackName = lowerHost == "localhost" || lowerHost.ends_with(".localhost");
  // Expects canonical text, since the list is searched by exact string.
  const auto isLocal = [&](const std::string& address) {
    return isLoopbackAddress(address) || isUnspecified(address) ||
           std::find(rules.localAddresses.begin(), rules.localAddresses.end(), address) != rules.localAddresses.end();
  };
  if (((ip && isLocal(*ip)) || loopbackName) && portText == std::to_string(rules.relayPort)) {
    return fail("the URL points at the relay itself");
  }
  if (rules.allowAnyTarget) return ok();
  if (!ip) {
    return fail("the URL's host must be the IP address the registration comes from, not a name "
                "(the relay's --allow-any-target lets names through)");
  }
  // Stays empty when the peer is no IP address; both acceptances below then fail and the URL is
  // refused.
  const std::optional<std::string> from = canonicalIp(peer);
  if (from && *from == *ip && !isUnspecified(*ip)) return ok();
  // A registrant on this machine may name it by any of its addresses.
  if (from && isLocal(*from) && isLocal(*ip) && !isUnspecified(*ip)) return ok();
  return fail(fmt::format("the URL must point at the address the registration comes from ({})",
                          peer.empty() ? "unknown" : std::string(peer)));
}

std::string urlPath(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u = parsedUrl(url);
  std::string path = u ? urlPart(u.get(), CURLUPART_PATH) : std::string();
  return path.empty() ? "/" : path;
}

}  // namespace tolva::relay

#include "relay/registration.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include <memory>

#include "support/http_client.h"
#include "support/json_reader.h"
#include "support/quote.h"
#include "support/repo_name.h"

namespace tolva::relay {
namespace {

bool hasControlCharacter(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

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

Status checkRegistration(const AgentRegistration& r) {
  if (Status st = checkRepoName(r.repo); !st) return st;
  if (r.issue < 0) return fail(fmt::format("invalid issue {}: must not be negative", r.issue));
  if (r.branch.size() > kMaxBranchLength || hasControlCharacter(r.branch)) {
    return fail(fmt::format("invalid branch {}", quote(r.branch)));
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
  for (const Error* e : {repo ? nullptr : &repo.error(), issue ? nullptr : &issue.error(),
                         branch ? nullptr : &branch.error(), url ? nullptr : &url.error()}) {
    if (e != nullptr) return fail(*e);
  }
  r = {*repo, *issue, *branch, *url};
  if (Status st = checkRegistration(r); !st) return fail(st.error());
  return r;
}

bool registrationMatches(const AgentRegistration& r, const events::WakeupEvent& e) {
  if (!equalsIgnoringAsciiCase(r.repo, e.repo)) return false;
  if (r.issue == 0 && r.branch.empty()) return true;
  if (r.issue != 0 && r.issue == e.issue) return true;
  return !r.branch.empty() && r.branch == e.branch;
}

std::string loggedRegistration(const AgentRegistration& registration) {
  AgentRegistration shown = registration;
  shown.url = redactedUrl(shown.url);
  return agentRegistrationJson(shown);
}

}  // namespace tolva::relay

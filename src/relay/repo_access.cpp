/*
 * Asks Forgejo for a repository with the registrant's token and sorts the answer into reads,
 * refused or unknown. Only grants are remembered, so refusals and failures are asked again each
 * time. The lock covers the map and not the request, so a slow forge does not hold up other
 * checks.
 */
#include "relay/repo_access.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace tolva::relay {
namespace {

// The newline keeps the two parts apart: "ab" with "c/d" and "a" with "bc/d" would otherwise give
// the same text. The result is raw bytes, not hex.
std::string digestOf(const std::string& token, const std::string& repo) {
  // The repository in lower case: Forgejo's names are unique that way.
  std::string text = token + '\n';
  for (char c : repo) text += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string withoutTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

RepoAccess::RepoAccess(std::string forgejoUrl, HttpClient& http)
    : base_(withoutTrailingSlashes(std::move(forgejoUrl))), http_(http) {}

RepoAccess::Answer RepoAccess::check(const std::string& token, const std::string& repo, Clock::time_point now) {
  const std::string digest = digestOf(token, repo);
  {
    std::lock_guard lock(mu_);
    auto it = granted_.find(digest);
    if (it != granted_.end() && it->second > now) return {Verdict::kReads, ""};
  }
  HttpRequest req;
  req.method = "GET";
  req.url = base_ + "/api/v1/repos/" + repo;
  req.headers = {{"Authorization", "token " + token}, {"Accept", "application/json"}};
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRepoAccessTimeout);
  req.maxReplyBytes = 1u << 20;
  Result<HttpResponse> resp = http_.send(req);
  if (!resp) return {Verdict::kUnknown, fmt::format("cannot ask Forgejo: {}", resp.error().message())};
  if (resp->status == 401 || resp->status == 403 || resp->status == 404) {
    return {Verdict::kRefused, fmt::format("the token cannot read {} on Forgejo (HTTP {})", repo, resp->status)};
  }
  if (resp->status != 200) return {Verdict::kUnknown, fmt::format("Forgejo answered HTTP {}", resp->status)};
  // With exceptions off, malformed JSON yields a value that is not an object and ends as unknown.
  const nlohmann::json reply = nlohmann::json::parse(resp->body, nullptr, false);
  if (!reply.is_object()) return {Verdict::kUnknown, "Forgejo's answer is not a repository"};
  auto permissions = reply.find("permissions");
  if (permissions != reply.end() && !permissions->is_null()) {
    // Only a real boolean true counts; the string "true" is a refusal.
    const bool pull = permissions->is_object() && permissions->contains("pull") &&
                      (*permissions)["pull"].is_boolean() && (*permissions)["pull"].get<bool>();
    if (!pull) return {Verdict::kRefused, fmt::format("the token cannot read {} on Forgejo (no pull permission)", repo)};
  }
  std::lock_guard lock(mu_);
  // Expired grants go first. If all are still valid the whole map is emptied, which costs only new
  // requests.
  if (granted_.size() >= kRepoAccessCacheEntries) {
    std::erase_if(granted_, [&](const auto& e) { return e.second <= now; });
    if (granted_.size() >= kRepoAccessCacheEntries) granted_.clear();
  }
  // `now` dates from before the request, so a reply that took 10 s leaves 4 min 50 s.
  granted_[digest] = now + kRepoAccessCacheFor;
  return {Verdict::kReads, ""};
}

}  // namespace tolva::relay

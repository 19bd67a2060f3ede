// Whether a registrant may receive a repository's events: it shows a Forgejo
// token, and the relay asks Forgejo whether that token can read the
// repository. The token is used for that one request and never kept; a
// yes is remembered for a few minutes under a digest of token and repository.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "support/error.h"
#include "support/http_client.h"

namespace tolva::relay {

inline constexpr std::chrono::seconds kRepoAccessTimeout{10};
inline constexpr std::chrono::minutes kRepoAccessCacheFor{5};
inline constexpr std::size_t kRepoAccessCacheEntries = 4096;

class RepoAccess {
 public:
  using Clock = std::chrono::steady_clock;

  // `forgejoUrl`: the forge's base URL ("https://forge.example").
  RepoAccess(std::string forgejoUrl, HttpClient& http);

  enum class Verdict { kReads, kRefused, kUnknown };
  struct Answer {
    Verdict verdict = Verdict::kUnknown;
    std::string why;  // for kRefused and kUnknown; never holds the token
  };
  // GET {forgejo}/api/v1/repos/{repo} with "Authorization: token ...": a 200
  // whose "permissions" (when the reply has them) grant "pull" reads; 401,
  // 403 and 404 and a reply without pull are refusals; anything else (no
  // answer in time, a 5xx) is unknown. `repo` must be a checked owner/name.
  Answer check(const std::string& token, const std::string& repo, Clock::time_point now = Clock::now());

 private:
  const std::string base_;
  HttpClient& http_;
  std::mutex mu_;
  std::map<std::string, Clock::time_point> granted_;  // digest -> until
};

}  // namespace tolva::relay

// Acknowledgement comments on Forgejo issues and pull requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "clients/forgejo_client.h"
#include "support/error.h"
#include "support/http_client.h"

namespace tolva::dispatcher {

// The dispatcher's only way to talk to Forgejo. Implementations must be safe
// for concurrent use.
class ForgejoCommenter {
 public:
  virtual ~ForgejoCommenter() = default;
  virtual Status postComment(const std::string& repo, int64_t issue, const std::string& body) = 0;
  // True when `body` on that issue, written by `author`, is a comment this
  // commenter posted and has not yet claimed (see RememberingCommenter);
  // plain commenters know none.
  virtual bool claimOwnComment(const std::string& /*repo*/, int64_t /*issue*/,
                               const std::string& /*body*/, const std::string& /*author*/) {
    return false;
  }
};

// Posts through Forgejo's REST API:
//   POST {baseURL}/api/v1/repos/{repo}/issues/{issue}/comments
// with exactly the headers Content-Type: application/json and
// Authorization: token {token}, body {"body":"..."}, 10 s for the whole
// exchange. A status of 300 or more is "Forgejo returned HTTP %d: %s" with the
// trimmed reply body; transport errors come back unchanged. A repository that
// is not owner/name is refused before anything is sent.
class HttpCommenter : public ForgejoCommenter {
 public:
  HttpCommenter(std::string baseUrl, std::string token, HttpClient& client);

  Status postComment(const std::string& repo, int64_t issue, const std::string& body) override;

 private:
  ForgejoClient api_;
};

// The time-out of every comment request.
inline constexpr std::chrono::milliseconds kCommentTimeout{10'000};

}  // namespace tolva::dispatcher

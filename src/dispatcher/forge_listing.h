// What the catch-up reads from the forge: the repository's comments, page by
// page, and the state of one issue or pull request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clients/forgejo_api.h"
#include "support/error.h"
#include "support/time_point.h"

namespace tolva::dispatcher {

// One plain comment on an issue or a pull request.
struct ForgeComment {
  int64_t id = 0;
  // The web address of the issue ("<repo page>/issues/N") or of the pull
  // request ("<repo page>/pulls/N") it was made on; the other one is empty.
  std::string issueUrl;
  std::string pullRequestUrl;
  std::string user;  // the author's login
  std::string body;
  TimePoint createdAt;
};

struct ForgeIssue {
  std::string state;  // "open" or "closed"
  bool isPull = false;
  bool merged = false;
  std::string title;
  TimePoint closedAt;  // zero when open (or not given)
};

class ForgeListing {
 public:
  virtual ~ForgeListing() = default;
  // The comments of `repo` changed (made or edited) at or after `since`,
  // oldest made first: page `page` (from 1) of `limit`.
  virtual Result<std::vector<ForgeComment>> listRepoComments(const std::string& repo, const TimePoint& since,
                                                             int page, int limit) = 0;
  virtual Result<ForgeIssue> issueState(const std::string& repo, int64_t number) = 0;
};

// Over Forgejo's REST API:
//   GET repos/{repo}/issues/comments?since=<RFC 3339, whole seconds, UTC>&page=P&limit=L
//   GET repos/{repo}/issues/{number}
// Replies are bounded; entries that do not have the expected shape fail the
// page. A repository that is not owner/name is refused before anything is sent.
class ForgejoListing : public ForgeListing {
 public:
  explicit ForgejoListing(const ForgejoApi& api) : api_(api) {}
  Result<std::vector<ForgeComment>> listRepoComments(const std::string& repo, const TimePoint& since, int page,
                                                     int limit) override;
  Result<ForgeIssue> issueState(const std::string& repo, int64_t number) override;

 private:
  const ForgejoApi& api_;
};

// The number N of the issue or pull request a comment was made on, from the
// last segment of its issue_url or pull_request_url, which must be the page
// of `repo` ("…/<owner>/<name>/issues/N" or "…/pulls/N", the name compared
// without regard to case). 0 when it is not.
int64_t commentIssueNumber(const ForgeComment& c, const std::string& repo);

}  // namespace tolva::dispatcher

// What the catch-up reads from the forge: the repository's comments, page by
// page, and the state of one issue or pull request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clients/forgejo_client.h"
#include "support/error.h"
#include "support/time_point.h"

namespace tolva::dispatcher {

class ForgeListing {
 public:
  virtual ~ForgeListing() = default;
  // The comments of `repo` changed (made or edited) at or after `since`,
  // oldest made first: page `page` (from 1) of `limit`.
  virtual Result<std::vector<RepoComment>> listRepoComments(const std::string& repo, const TimePoint& since,
                                                            int page, int limit) = 0;
  virtual Result<IssueState> issueState(const std::string& repo, int64_t number) = 0;
};

// Through the dispatcher's Forgejo client (its lookups).
class ForgejoListing : public ForgeListing {
 public:
  explicit ForgejoListing(const ForgejoClient& client) : client_(client) {}
  Result<std::vector<RepoComment>> listRepoComments(const std::string& repo, const TimePoint& since, int page,
                                                    int limit) override;
  Result<IssueState> issueState(const std::string& repo, int64_t number) override {
    return client_.issueState(repo, number);
  }

 private:
  const ForgejoClient& client_;
};

}  // namespace tolva::dispatcher

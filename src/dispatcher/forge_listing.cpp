#include "dispatcher/forge_listing.h"

namespace tolva::dispatcher {

Result<std::vector<RepoComment>> ForgejoListing::listRepoComments(const std::string& repo, const TimePoint& since,
                                                                  int page, int limit) {
  // Whole seconds in UTC: the forge compares at that resolution.
  Result<RepoCommentPage> got = client_.listRepoComments(repo, TimePoint(since.unixSeconds(), 0, 0), page, limit);
  if (!got) return fail(got.error());
  return std::move(got->comments);
}

}  // namespace tolva::dispatcher

// The repository and issue number that `comment` and `issue view` act on, from
// their positional arguments, --repo and the git remote.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/world.h"
#include "support/error.h"

namespace tolva::forge {

struct IssueTarget {
  std::string repo;
  int64_t number = 0;
};

// A positive decimal 64-bit integer with an optional sign, or
// "issue must be a positive integer, got %q".
Result<int64_t> parseIssueNumber(std::string_view text);

// args is [repo] <issue>: a positional repository replaces repoFlag; an empty
// repository is inferred from the git remote (before the issue text is
// checked), failing with "--repo not set and could not infer from git remote: <cause>".
// A repository that is not owner/name fails with the error of checkRepoName,
// also before the issue text is checked.
Result<IssueTarget> resolveIssueTarget(const std::string& repoFlag,
                                       const std::vector<std::string>& args, const World& world);

}  // namespace tolva::forge

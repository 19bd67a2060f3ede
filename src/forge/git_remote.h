// Finding the repository (owner/name) from the working copy's origin remote.
#pragma once

#include <string>
#include <string_view>

#include "cli/world.h"
#include "support/error.h"

namespace tolva::forge {

// Runs `git remote get-url origin` (argument vector, no shell) in the world's
// working directory and turns its output into owner/name. Fails with
// "git remote get-url origin: <cause>" when git cannot run or exits non-zero,
// or as repoFromRemoteURL does.
Result<std::string> repoFromGitRemote(const World& world);

// owner/name from a remote URL: https://host/owner/name(.git),
// ssh://user@host:port/owner/name.git, user@host:owner/name.git, a local path
// ending in owner/name, or bare owner/name. Surrounding white space and one
// trailing ".git" are removed first; text without "/" fails with
// "cannot parse repo from remote URL %q"; a result that is not a valid
// owner/name fails with the error of checkRepoName.
Result<std::string> repoFromRemoteUrl(std::string_view url);

}  // namespace tolva::forge

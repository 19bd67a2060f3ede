#include "forge/issue_target.h"

#include "forge/git_remote.h"
#include "support/integer_parse.h"
#include "support/quote.h"
#include "support/repo_name.h"

namespace tolva::forge {

Result<int64_t> parseIssueNumber(std::string_view text) {
  std::optional<int64_t> value = parseInt64(text, IntegerSyntax{.signs = "+-", .basePrefixes = false, .underscores = false});
  if (!value || *value <= 0) return fail("issue must be a positive integer, got " + quote(text));
  return *value;
}

Result<IssueTarget> resolveIssueTarget(const std::string& repoFlag,
                                       const std::vector<std::string>& args, const World& world) {
  IssueTarget target;
  target.repo = repoFlag;
  std::string issueText;
  if (args.size() >= 2) {
    target.repo = args[0];
    issueText = args[1];
  } else if (!args.empty()) {
    issueText = args[0];
  }

  if (target.repo.empty()) {
    auto inferred = repoFromGitRemote(world);
    if (!inferred) {
      return failWrap("--repo not set and could not infer from git remote", inferred.error());
    }
    target.repo = *inferred;  // already checked by the inference
  }

  auto number = parseIssueNumber(issueText);
  if (!number) return fail(number.error());
  target.number = *number;
  // A name given on the command line is checked once the arguments are
  // known to be well formed, before anything is sent.
  if (Status st = checkRepoName(target.repo); !st) return fail(st.error());
  return target;
}

}  // namespace tolva::forge

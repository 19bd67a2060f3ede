#include "forge/issue_target.h"

#include <charconv>

#include "forge/git_remote.h"
#include "support/quote.h"
#include "support/repo_name.h"

namespace tolva::forge {

Result<int64_t> parseIssueNumber(std::string_view text) {
  auto bad = [&] { return fail("issue must be a positive integer, got " + quote(text)); };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // from_chars would take a second sign or nothing at all; only digits may follow.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return bad();
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return bad();
  if (negative || value <= 0) return bad();
  return value;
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

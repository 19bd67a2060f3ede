/*
 * Checks user names and both halves of owner/name against one segment rule, so the two kinds of
 * name accept the same characters.
 */
#include "support/repo_name.h"

#include "support/quote.h"

namespace tolva {

namespace {

bool validSegment(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool isValidRepoName(std::string_view repo) {
  auto slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  // Only the first '/' splits: "a/b/c" leaves "b/c" as the second part, and its '/' fails the
  // segment check.
  return validSegment(repo.substr(0, slash)) && validSegment(repo.substr(slash + 1));
}

bool isValidUserName(std::string_view login) { return validSegment(login); }

Status checkRepoName(std::string_view repo) {
  if (isValidRepoName(repo)) return ok();
  return fail("invalid repository " + quote(repo) + ": expected owner/name");
}

}  // namespace tolva

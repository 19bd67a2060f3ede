/*
 * Prints an issue as Markdown, followed by its comments when asked. The host, the target and the
 * token are settled first, so a mistake in the arguments prints nothing. The issue and its
 * comments come from two separate requests, and the issue is written out before the second one
 * starts.
 */
#include <fmt/format.h>

#include <ostream>

#include "clients/forge_address.h"
#include "clients/forgejo_token.h"
#include "forge/forge_options.h"
#include "forge/issue_client.h"
#include "forge/issue_target.h"

namespace tolva::forge {
namespace {

// Dates and times as they stand in the stamp's own offset.
std::string dateText(const TimePoint& t) {
  auto c = t.civil();
  // Zero padding keeps the width fixed: year 2024, month 3, day 5 gives 2024-03-05.
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

std::string dateTimeText(const TimePoint& t) {
  auto c = t.civil();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute);
}

}  // namespace

Status runIssueView(const IssueViewOptions& opts, World& world) {
  if (Status st = checkHostFlag(opts.host); !st) return st;
  auto target = resolveIssueTarget(opts.repo, opts.args, world);
  if (!target) return fail(target.error());

  auto token = resolveToken(world, opts.host);
  if (!token) return fail(token.error());

  const ForgejoClient api = ForgejoClient::forHost(opts.host, *token, world.http, ReplyConvention::kCommand);
  auto issue = getIssue(api, target->repo, target->number);
  // Nothing has been written yet, so a failed fetch leaves the output empty.
  if (!issue) return fail(issue.error());

  std::ostream& out = *world.out;
  out << fmt::format("# #{} {} ({})\n\n", issue->number, issue->title, issue->state);
  out << fmt::format("@{} \u00b7 {} \u00b7 {}\n\n", issue->user.login, dateText(issue->createdAt),
                     issue->htmlUrl);
  out << (issue->body.empty() ? std::string("_(no body)_") : issue->body) << "\n";

  if (!opts.comments) return ok();
  // Pushes the issue out before the second request, so it can be read during the wait and stays
  // printed if fetching the comments fails.
  out.flush();
  auto comments = getIssueComments(api, target->repo, target->number);
  if (!comments) return failWrap("fetching comments", comments.error());
  for (const auto& c : *comments) {
    // The rule stands before each comment, so an issue without comments ends with its body and no
    // stray separator.
    out << fmt::format("\n---\n**@{}** \u00b7 {}\n\n{}\n", c.user.login, dateTimeText(c.createdAt),
                       c.body);
  }
  return ok();
}

}  // namespace tolva::forge

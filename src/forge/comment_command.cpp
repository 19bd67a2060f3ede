/*
 * Runs the comment command: it settles the target issue, takes the text from the option or
 * standard input, posts it and prints the new comment's id. Host, target and body are checked
 * before the token is resolved, and nothing is posted until all of these succeed.
 */
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <ostream>

#include "clients/forge_address.h"
#include "clients/forgejo_client.h"
#include "clients/forgejo_token.h"
#include "forge/forge_options.h"
#include "forge/issue_client.h"
#include "forge/issue_target.h"
#include "support/system_error.h"

namespace tolva::forge {
namespace {

// All of standard input, exactly as read.
Result<std::string> readAll(std::istream& in) {
  // Cleared so that a value left by an earlier call is not reported as the cause of a failed read.
  // If it is still 0 after a failure, EIO is used.
  errno = 0;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // std::cin over stdio reports a failed read only through ferror(stdin).
  bool failed = in.bad() || (&in == &std::cin && std::ferror(stdin));
  if (failed) {
    std::string reason = errnoText(errno != 0 ? errno : EIO);
    return fail(Error::wrap("reading stdin", Error("read /dev/stdin: " + reason)));
  }
  return text;
}

}  // namespace

Status runComment(const CommentOptions& opts, World& world) {
  if (Status st = checkHostFlag(opts.host); !st) return st;
  auto target = resolveIssueTarget(opts.repo, opts.args, world);
  if (!target) return fail(target.error());

  std::string body = opts.body;
  if (opts.readStdin) {
    // The conflict is judged by content, so an explicitly empty --body together with --stdin is
    // accepted and the input is used.
    if (!opts.body.empty()) return fail("--body and --stdin are mutually exclusive");
    auto text = readAll(*world.in);
    if (!text) return fail(text.error());
    body = std::move(*text);
  }
  // Only zero length counts as empty: input of a single newline passes.
  if (body.empty()) return fail("comment body is empty; use --body or --stdin");

  auto token = resolveToken(world, opts.host);
  if (!token) return fail(token.error());

  const ForgejoClient api = ForgejoClient::forHost(opts.host, *token, world.http, ReplyConvention::kCommand);
  auto id = postComment(api, target->repo, target->number, body);
  if (!id) return fail(id.error());
  *world.out << *id << "\n";
  return ok();
}

}  // namespace tolva::forge

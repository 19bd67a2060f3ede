/*
 * Works out owner/name for a working copy by asking git for the URL of origin and cutting the last
 * two pieces from it. The parsing is plain text work without a process, and its result passes
 * checkRepoName before anyone sees it.
 */
#include "forge/git_remote.h"

#include "support/http_client.h"
#include "support/process.h"
#include "support/quote.h"
#include "support/repo_name.h"
#include "support/text.h"

namespace tolva::forge {

Result<std::string> repoFromRemoteUrl(std::string_view url) {
  std::string_view remote = trimSpace(url);
  if (remote.ends_with(".git")) remote.remove_suffix(4);

  size_t slash = remote.rfind('/');
  if (slash == std::string_view::npos) {
    // A remote URL can carry credentials, so the message quotes its redacted form.
    return fail("cannot parse repo from remote URL " + quote(redactedUrl(remote)));
  }
  std::string_view name = remote.substr(slash + 1);
  std::string_view head = remote.substr(0, slash);

  std::string_view owner;
  if (head.find(':') != std::string_view::npos && head.find('/') == std::string_view::npos) {
    // user@host:owner/name
    owner = head.substr(head.rfind(':') + 1);
  } else {
    // The last two path pieces.
    size_t ownerStart = head.rfind('/');
    owner = ownerStart == std::string_view::npos ? head : head.substr(ownerStart + 1);
  }
  std::string repo = std::string(owner) + "/" + std::string(name);
  // The remote is whatever the working copy says; the name goes into API paths.
  if (Status st = checkRepoName(repo); !st) return fail(st.error());
  return repo;
}

Result<std::string> repoFromGitRemote(const World& world) {
  ProcessSpec command;
  command.argv = {"git", "remote", "get-url", "origin"};
  if (world.cwd) {
    auto dir = world.cwd();
    // Without a known directory the command still runs, with workingDirectory left unset.
    if (dir) command.workingDirectory = *dir;
  }
  auto ran = world.processes->run(command);
  if (!ran) return failWrap("git remote get-url origin", ran.error());
  if (!succeeded(*ran)) {
    return failWrap("git remote get-url origin", Error(exitErrorText(*ran)));
  }
  return repoFromRemoteUrl(ran->out);
}

}  // namespace tolva::forge

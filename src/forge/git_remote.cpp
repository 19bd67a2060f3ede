#include "forge/git_remote.h"

#include "support/process.h"
#include "support/quote.h"
#include "support/text.h"

namespace tolva::forge {

Result<std::string> repoFromRemoteURL(std::string_view url) {
  std::string_view remote = trimSpace(url);
  if (remote.ends_with(".git")) remote.remove_suffix(4);

  size_t slash = remote.rfind('/');
  if (slash == std::string_view::npos) {
    return fail("cannot parse repo from remote URL " + quote(remote));
  }
  std::string_view name = remote.substr(slash + 1);
  std::string_view head = remote.substr(0, slash);

  // user@host:owner/name
  if (head.find(':') != std::string_view::npos && head.find('/') == std::string_view::npos) {
    std::string_view owner = head.substr(head.rfind(':') + 1);
    return std::string(owner) + "/" + std::string(name);
  }
  // The last two path pieces.
  size_t ownerStart = head.rfind('/');
  std::string_view owner =
      ownerStart == std::string_view::npos ? head : head.substr(ownerStart + 1);
  return std::string(owner) + "/" + std::string(name);
}

Result<std::string> repoFromGitRemote(const World& world) {
  ProcessSpec command;
  command.argv = {"git", "remote", "get-url", "origin"};
  if (world.cwd) {
    auto dir = world.cwd();
    if (dir) command.workingDirectory = *dir;
  }
  auto ran = world.processes->run(command);
  if (!ran) return failWrap("git remote get-url origin", ran.error());
  if (!succeeded(*ran)) {
    return failWrap("git remote get-url origin", Error(exitErrorText(*ran)));
  }
  return repoFromRemoteURL(ran->out);
}

}  // namespace tolva::forge

// The origin remote's URL as git prints it (a working copy's configuration).
//
// Properties:
// - text without "/" fails; otherwise the result is a valid owner/name whose
//   name is the remote's last path piece, or the error says the name is not
//   one (it would enter API paths);
// - a valid owner/name found this way is found again from the https, ssh and
//   SCP-like URLs made of it (a name that itself ends in ".git", which
//   Forgejo never gives a repository, only from the forms that add ".git":
//   written bare, its own ".git" is taken for the suffix).
#include <cstddef>
#include <cstdint>
#include <string>

#include "forge/git_remote.h"
#include "fuzz_check.h"
#include "support/repo_name.h"
#include "support/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url = tolva::fuzz::asText(data, size);
  tolva::Result<std::string> repo = tolva::forge::repoFromRemoteUrl(url);

  std::string_view remote = tolva::trimSpace(url);
  if (remote.ends_with(".git")) remote.remove_suffix(4);
  if (remote.find('/') == std::string_view::npos) {
    FUZZ_CHECK(!repo.has_value(), *repo);
    return 0;
  }
  if (!repo) {
    FUZZ_CHECK(repo.error().message().starts_with("invalid repository "), repo.error().message());
    return 0;
  }
  FUZZ_CHECK(tolva::isValidRepoName(*repo), *repo);
  size_t slash = repo->find('/');
  FUZZ_CHECK(repo->substr(slash + 1) == remote.substr(remote.rfind('/') + 1), *repo);

  const bool endsInGit = repo->ends_with(".git");
  struct Form {
    std::string url;
    bool addsSuffix;
  };
  for (const Form& made : {Form{"https://forge.example/" + *repo + ".git", true},
                           Form{"ssh://git@forge.example:2222/" + *repo + ".git", true},
                           Form{"git@forge.example:" + *repo, false},
                           Form{" " + *repo + "\n", false}}) {
    if (endsInGit && !made.addsSuffix) continue;
    auto again = tolva::forge::repoFromRemoteUrl(made.url);
    FUZZ_CHECK(again && *again == *repo, made.url);
  }
  return 0;
}

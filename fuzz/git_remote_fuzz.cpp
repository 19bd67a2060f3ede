// The origin remote's URL as git prints it (a working copy's configuration).
//
// Properties:
// - text without "/" fails; a result, when any, is in owner/name form: exactly
//   one "/", and the name is the remote's last path piece;
// - a valid owner/name found this way is found again from the https, ssh and
//   SCP-like URLs made of it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "forge/git_remote.h"
#include "fuzz_check.h"
#include "support/repo_name.h"
#include "support/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url = tolva::fuzz::asText(data, size);
  tolva::Result<std::string> repo = tolva::forge::repoFromRemoteURL(url);

  std::string_view remote = tolva::trimSpace(url);
  if (remote.ends_with(".git")) remote.remove_suffix(4);
  if (remote.find('/') == std::string_view::npos) {
    FUZZ_CHECK(!repo.has_value(), *repo);
    return 0;
  }
  FUZZ_CHECK(repo.has_value(), repo.error().message());
  size_t slash = repo->find('/');
  FUZZ_CHECK(slash != std::string::npos && repo->find('/', slash + 1) == std::string::npos, *repo);
  FUZZ_CHECK(repo->substr(slash + 1) == remote.substr(remote.rfind('/') + 1), *repo);

  if (tolva::isValidRepoName(*repo)) {
    for (std::string made : {"https://forge.example/" + *repo + ".git",
                             "ssh://git@forge.example:2222/" + *repo + ".git",
                             "git@forge.example:" + *repo, " " + *repo + "\n"}) {
      auto again = tolva::forge::repoFromRemoteURL(made);
      FUZZ_CHECK(again && *again == *repo, made);
    }
  }
  return 0;
}

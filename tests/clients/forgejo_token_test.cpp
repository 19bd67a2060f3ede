#include "clients/forgejo_token.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fakes/tolva_process.h"

namespace tolva {
namespace {

using ::tolva::testing::makeTempDir;
using ::tolva::testing::writeFile;

constexpr const char* kLinuxPath = "/.config/tea/config.yml";
constexpr const char* kMacPath = "/Library/Application Support/tea/config.yml";
constexpr const char* kNoToken = "no token found; set FORGEJO_TOKEN or configure tea";

World worldWith(std::map<std::string, std::string> env) {
  World w;
  w.getenv = [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return w;
}

std::string login(const std::string& url, const std::string& token) {
  return "  - name: x\n    url: " + url + "\n    token: " + token + "\n    user: someone\n";
}

TEST(ResolveToken, FindsTheTokenInTeaConfiguration) {
  struct Case {
    std::string name;
    std::optional<std::string> linuxFile;  // ~/.config/tea/config.yml
    std::optional<std::string> macFile;    // ~/Library/Application Support/tea/config.yml
    std::string host;
    std::string want;  // "" means the no-token error
  } cases[] = {
      {"first file", "logins:\n" + login("https://forge.example", "t1"), std::nullopt,
       "forge.example", "t1"},
      {"second file", std::nullopt, "logins:\n" + login("https://forge.example", "t2"),
       "forge.example", "t2"},
      {"first file wins", "logins:\n" + login("https://forge.example", "t1"),
       "logins:\n" + login("https://forge.example", "t2"), "forge.example", "t1"},
      {"falls through to the second file",
       "logins:\n" + login("https://other.example", "t0"),
       "logins:\n" + login("https://forge.example", "t2"), "forge.example", "t2"},
      {"first matching login of a file", "logins:\n" + login("https://a.example", "ta") +
                                            login("https://forge.example/", "t1") +
                                            login("https://forge.example", "t3"),
       std::nullopt, "forge.example", "t1"},
      {"port in the login url", "logins:\n" + login("https://forge.example:3000/sub", "tp"),
       std::nullopt, "forge.example", "tp"},
      {"port in host matches nothing", "logins:\n" + login("https://forge.example:3000", "tp"),
       std::nullopt, "forge.example:3000", ""},
      {"user info in the url", "logins:\n" + login("https://bot:pw@forge.example", "tu"),
       std::nullopt, "forge.example", "tu"},
      {"ipv6 literal without brackets", "logins:\n" + login("'http://[::1]:8080'", "t6"),
       std::nullopt, "::1", "t6"},
      {"case differs", "logins:\n" + login("https://Forge.Example", "tc"), std::nullopt,
       "forge.example", ""},
      {"url without scheme", "logins:\n" + login("forge.example", "ts"), std::nullopt,
       "forge.example", ""},
      {"url without scheme with port", "logins:\n" + login("forge.example:3000", "ts"),
       std::nullopt, "forge.example", ""},
      {"unparsable url is skipped",
       "logins:\n" + login("'https://forge.example:x/'", "bad") +
           login("https://forge.example", "good"),
       std::nullopt, "forge.example", "good"},
      {"empty token ends the search", "logins:\n" + login("https://forge.example", "''"),
       "logins:\n" + login("https://forge.example", "t2"), "forge.example", ""},
      {"missing token ends the search", "logins:\n  - url: https://forge.example\n",
       "logins:\n" + login("https://forge.example", "t2"), "forge.example", ""},
      {"malformed first file", "logins: [\n  - url: {{{\n",
       "logins:\n" + login("https://forge.example", "t2"), "forge.example", "t2"},
      {"first file of the wrong shape", "logins: just-a-string\n",
       "logins:\n" + login("https://forge.example", "t2"), "forge.example", "t2"},
      {"login url of the wrong type", "logins:\n  - url: [a, b]\n    token: x\n",
       "logins:\n" + login("https://forge.example", "t2"), "forge.example", "t2"},
      {"other keys are ignored",
       "preferences:\n  editor: vim\nlogins:\n" + login("https://forge.example", "tk") +
           "extra: [1, 2]\n",
       std::nullopt, "forge.example", "tk"},
      {"numeric token is its text", "logins:\n" + login("https://forge.example", "0123"),
       std::nullopt, "forge.example", "0123"},
      {"null logins", "logins: ~\n", "logins:\n" + login("https://forge.example", "t2"),
       "forge.example", "t2"},
      {"empty file", "", "logins:\n" + login("https://forge.example", "t2"), "forge.example",
       "t2"},
      {"no files", std::nullopt, std::nullopt, "forge.example", ""},
      {"empty host never matches", "logins:\n" + login("forge.example", "ts"), std::nullopt, "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string home = makeTempDir("tolva-home");
    if (c.linuxFile) writeFile(home + kLinuxPath, *c.linuxFile);
    if (c.macFile) writeFile(home + kMacPath, *c.macFile);
    World w = worldWith({{"HOME", home}});
    Result<std::string> got = resolveToken(w, c.host);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), kNoToken);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
}

TEST(ResolveToken, EnvironmentVariable) {
  std::string home = makeTempDir("tolva-home");
  writeFile(home + kLinuxPath, "logins:\n" + login("https://forge.example", "from-tea"));
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"HOME", home}, {"FORGEJO_TOKEN", "from-env"}}, "from-env"},
      {{{"HOME", home}, {"FORGEJO_TOKEN", ""}}, "from-tea"},  // empty counts as unset
      {{{"HOME", home}}, "from-tea"},
      {{{"FORGEJO_TOKEN", "from-env"}}, "from-env"},
  };
  for (const Case& c : cases) {
    World w = worldWith(c.env);
    Result<std::string> got = resolveToken(w, "forge.example");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ResolveToken, NoHomeDirectory) {
  for (const auto& env : {std::map<std::string, std::string>{},
                          std::map<std::string, std::string>{{"HOME", ""}}}) {
    World w = worldWith(env);
    EXPECT_EQ(tokenFromTeaConfig(w, "forge.example"), "");
    Result<std::string> got = resolveToken(w, "forge.example");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), kNoToken);
  }
}

TEST(ResolveToken, UnreadableFilesArePassedOver) {
  std::string home = makeTempDir("tolva-home");
  // A directory where the first file should be, an unreadable second file.
  writeFile(home + kLinuxPath + "/inner", "");
  writeFile(home + kMacPath, "logins:\n" + login("https://forge.example", "t2"));
  World w = worldWith({{"HOME", home + "/"}});  // a trailing slash is cleaned away
  EXPECT_EQ(tokenFromTeaConfig(w, "forge.example"), "t2");
  if (geteuid() != 0) {  // root reads anything
    chmod((home + kMacPath).c_str(), 0);
    EXPECT_EQ(tokenFromTeaConfig(w, "forge.example"), "");
  }
}

TEST(UrlHostName, HostOfEveryUrlFormOrNothing) {
  struct Case {
    std::string url;
    std::optional<std::string> host;  // nullopt: does not parse
  } cases[] = {
      {"https://forge.example", "forge.example"},
      {"https://forge.example:3000/path?q=1#frag", "forge.example"},
      {"https://user:p%40ss@forge.example/", "forge.example"},
      {"https://a@b@forge.example", "forge.example"},
      {"HTTPS://Forge.Example", "Forge.Example"},
      {"https://[fe80::1%25en0]:8080/", "fe80::1%en0"},
      {"https://[::1]", "::1"},
      {"https://forge.example:", "forge.example"},
      {"//forge.example/x", "forge.example"},
      {"https://caf%C3%A9.example", "caf\xC3\xA9.example"},
      {"https:///path", ""},
      {"forge.example", ""},
      {"forge.example:3000", ""},  // scheme "forge.example", opaque
      {"mailto:a@b", ""},
      {"", ""},
      {"*", ""},
      {"/just/a/path", ""},
      {"https://forge.example:30x0", std::nullopt},
      {"https://[::1", std::nullopt},
      {"https://[::1]x", std::nullopt},
      {"https://for ge.example", std::nullopt},
      {"https://forge%41.example", std::nullopt},  // escaped ASCII in a host
      {"https://forge.example/%zz", std::nullopt},
      {"https://forge.example/#%zz", std::nullopt},
      {"https://us er@forge.example", std::nullopt},
      {"https://forge.example\n", std::nullopt},
      {":foo", std::nullopt},
      {"a:b/c:d", ""},        // scheme "a", opaque
      {"1a:b", std::nullopt},  // no scheme, colon in the first segment
  };
  for (const Case& c : cases) {
    EXPECT_EQ(urlHostName(c.url), c.host) << c.url;
  }
}

}  // namespace
}  // namespace tolva

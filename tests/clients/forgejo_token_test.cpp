/*
 * Checks how a Forgejo token is found for a host: FORGEJO_TOKEN first, then tea's configuration
 * file. The tests lay out files in a temporary home, build a World whose environment points there,
 * and compare the token or the error message. Which file is read depends on existence: the legacy
 * file is tried only if the current one is absent, so a current file that is broken or lacks the
 * host ends the search. tokenFromTeaConfig answers an empty string where resolveToken answers an
 * error. resolveTokenWithSource adds the login's name and its insecure mark, which
 * withInsecureLoginHint uses to explain TLS failures.
 */
#include "clients/forgejo_token.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fakes/fake_world.h"
#include "fakes/tolva_process.h"

namespace tolva {
namespace {

using namespace ::tolva::testing;

// These paths start with a slash because they are appended straight to a home directory.
constexpr const char* kLinuxPath = "/.config/tea/config.yml";
constexpr const char* kMacPath = "/Library/Application Support/tea/config.yml";
// The general message, expected wherever nothing more exact can be said. An expired login, or one
// that keeps its token elsewhere, gets its own text.
constexpr const char* kNoToken = "no token found; set FORGEJO_TOKEN or configure tea";

// Makes one entry of the YAML list under "logins:", so the two-space indent matters. The values go
// in unquoted: a row whose URL would upset YAML brings its own quotes, as the IPv6 one does, and
// the token 0123 looks like a number to the parser.
std::string login(const std::string& url, const std::string& token) {
  return "  - name: x\n    url: " + url + "\n    token: " + token + "\n    user: someone\n";
}

#ifdef __APPLE__
// The place is chosen at compile time, so one table serves both platforms and can still put a file
// where the running platform must not look.
constexpr const char* kCurrentPath = kMacPath;
constexpr const char* kOtherPlatformPath = kLinuxPath;
#else
constexpr const char* kCurrentPath = kLinuxPath;
constexpr const char* kOtherPlatformPath = kMacPath;
#endif
constexpr const char* kLegacyPath = "/.tea/tea.yml";

// A login that matches by URL but has no token member, as when tea keeps the token in the system
// keyring.
std::string tokenless(const std::string& name, const std::string& url) {
  return "  - name: " + name + "\n    url: " + url + "\n    auth_method: oauth\n";
}

// An OAuth login with its expiry in Unix seconds. The value 1000 is 16 minutes 40 seconds after
// the epoch, which is the 1970-01-01T00:16:40Z in the expected error; 4102444800 is the start of
// the year 2100 and so counts as not expired.
std::string expiring(const std::string& url, const std::string& token, int64_t expiry) {
  return "  - name: oauth-login\n    url: " + url + "\n    token: " + token +
         "\n    refresh_token: r\n    token_expiry: " + std::to_string(expiry) + "\n";
}

// A login matches if the host name inside its URL equals the host asked for. Port, path and user
// info of the URL are dropped first, but the host argument is taken literally:
// "forge.example:3000" matches nothing, and neither does a different case. The first match with a
// usable token wins. Logins that match but are tokenless or expired are passed over, and only if
// no usable one follows does the error speak of them.
TEST(ResolveToken, FindsTheTokenInTeaConfiguration) {
  const std::string kF = "https://forge.example";
  struct Case {
    std::string name;
    std::optional<std::string> current;  // ~/.config/tea/config.yml (Linux) or its macOS place
    std::optional<std::string> legacy;   // ~/.tea/tea.yml
    std::optional<std::string> other;    // the other platform's place, never read
    std::string host;
    std::string want;  // a token, or "error: <message>"
  } cases[] = {
      {"current file", "logins:\n" + login(kF, "t1"), std::nullopt, std::nullopt, "forge.example", "t1"},
      {"legacy file when the current one does not exist", std::nullopt,
       "logins:\n" + login(kF, "t2"), std::nullopt, "forge.example", "t2"},
      {"current file wins over the legacy one", "logins:\n" + login(kF, "t1"),
       "logins:\n" + login(kF, "t2"), std::nullopt, "forge.example", "t1"},
      {"a current file without the host does not fall back to a stale legacy copy",
       "logins:\n" + login("https://other.example", "t0"), "logins:\n" + login(kF, "t2"),
       std::nullopt, "forge.example", std::string("error: ") + kNoToken},
      {"the other platform's place is not read", std::nullopt, std::nullopt,
       "logins:\n" + login(kF, "t9"), "forge.example", std::string("error: ") + kNoToken},
      {"first matching login of a file", "logins:\n" + login("https://a.example", "ta") +
                                            login("https://forge.example/", "t1") + login(kF, "t3"),
       std::nullopt, std::nullopt, "forge.example", "t1"},
      {"port in the login url", "logins:\n" + login("https://forge.example:3000/sub", "tp"),
       std::nullopt, std::nullopt, "forge.example", "tp"},
      {"port in host matches nothing", "logins:\n" + login("https://forge.example:3000", "tp"),
       std::nullopt, std::nullopt, "forge.example:3000", std::string("error: ") + kNoToken},
      {"user info in the url", "logins:\n" + login("https://bot:pw@forge.example", "tu"),
       std::nullopt, std::nullopt, "forge.example", "tu"},
      {"ipv6 literal without brackets", "logins:\n" + login("'http://[::1]:8080'", "t6"),
       std::nullopt, std::nullopt, "::1", "t6"},
      {"case differs", "logins:\n" + login("https://Forge.Example", "tc"), std::nullopt,
       std::nullopt, "forge.example", std::string("error: ") + kNoToken},
      {"url without scheme", "logins:\n" + login("forge.example", "ts"), std::nullopt,
       std::nullopt, "forge.example", std::string("error: ") + kNoToken},
      {"unparsable url is skipped",
       "logins:\n" + login("'https://forge.example:x/'", "bad") + login(kF, "good"),
       std::nullopt, std::nullopt, "forge.example", "good"},
      {"a tokenless OAuth login before a token login: the token login is used",
       "logins:\n" + tokenless("keyring", kF) + login(kF, "t2"), std::nullopt, std::nullopt,
       "forge.example", "t2"},
      {"only a tokenless login: the error names it",
       "logins:\n" + tokenless("keyring", kF) + login("https://other.example", "t0"),
       std::nullopt, std::nullopt, "forge.example",
       "error: no token found: tea login \"keyring\" for forge.example keeps its token outside "
       "HOME" + std::string(kCurrentPath) +
           " (in the system keyring); set FORGEJO_TOKEN or add a login with a token (tea login add "
           "--token)"},
      {"an expired OAuth login: refresh it with tea", "logins:\n" + expiring(kF, "old", 1000),
       std::nullopt, std::nullopt, "forge.example",
       "error: tea login \"oauth-login\" for forge.example: its OAuth token expired at "
       "1970-01-01T00:16:40Z; refresh it with \"tea login oauth-refresh oauth-login\" or set "
       "FORGEJO_TOKEN"},
      {"an expired login, then a usable one", "logins:\n" + expiring(kF, "old", 1000) + login(kF, "t3"),
       std::nullopt, std::nullopt, "forge.example", "t3"},
      {"an OAuth token that has not expired", "logins:\n" + expiring(kF, "fresh", 4102444800),
       std::nullopt, std::nullopt, "forge.example", "fresh"},
      {"malformed current file", "logins: [\n  - url: {{{\n", "logins:\n" + login(kF, "t2"),
       std::nullopt, "forge.example", std::string("error: ") + kNoToken},
      {"current file of the wrong shape", "logins: just-a-string\n", std::nullopt, std::nullopt,
       "forge.example", std::string("error: ") + kNoToken},
      {"other keys are ignored",
       "preferences:\n  editor: vim\nlogins:\n" + login(kF, "tk") + "extra: [1, 2]\n",
       std::nullopt, std::nullopt, "forge.example", "tk"},
      {"numeric token is its text", "logins:\n" + login(kF, "0123"), std::nullopt, std::nullopt,
       "forge.example", "0123"},
      {"empty current file", "", "logins:\n" + login(kF, "t2"), std::nullopt, "forge.example",
       std::string("error: ") + kNoToken},
      {"no files", std::nullopt, std::nullopt, std::nullopt, "forge.example",
       std::string("error: ") + kNoToken},
      {"empty host never matches", "logins:\n" + login("forge.example", "ts"), std::nullopt,
       std::nullopt, "", std::string("error: ") + kNoToken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string home = makeTempDir("tolva-home");
    // An unset optional leaves the file absent, while an empty string makes an empty file. The two
    // differ: an absent current file lets the legacy one be read, an empty one does not.
    if (c.current) writeFile(home + kCurrentPath, *c.current);
    if (c.legacy) writeFile(home + kLegacyPath, *c.legacy);
    if (c.other) writeFile(home + kOtherPlatformPath, *c.other);
    World w = worldWithEnv({{"HOME", home}});
    Result<std::string> got = resolveToken(w, c.host);
    // The prefix marks a row that expects a failure; what follows its 7 characters is the exact
    // message.
    if (c.want.rfind("error: ", 0) == 0) {
      // A wrongly found token is printed here, which tells which of the files or logins it came
      // from.
      ASSERT_FALSE(got.has_value()) << *got;
      std::string want = c.want.substr(7);
      // The table is built before the temporary home exists, so the message holds the word HOME in
      // its place. The search includes the slash to hit just the path, but 4 characters are
      // replaced so that the slash stays: "HOME/.config" becomes the real directory followed by
      // "/.config".
      if (size_t at = want.find("HOME/"); at != std::string::npos) want.replace(at, 4, home);
      EXPECT_EQ(got.error().message(), want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
    // With an error_code the removal reports trouble there instead of throwing, so a failed
    // cleanup does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
}

// The three files hold different tokens and stay in place for all rows, so the token that comes
// back tells which file was read. XDG_CONFIG_HOME counts only if it is an absolute path. If it
// does and tea's file is missing under it, the search goes on to the legacy file and not to the
// usual current place: the last row wants "legacy", not "stale".
TEST(ResolveToken, XdgConfigHomeComesFirst) {
  std::string home = makeTempDir("tolva-home");
  std::string xdg = home + "/xdg";
  writeFile(xdg + "/tea/config.yml", "logins:\n" + login("https://forge.example", "from-xdg"));
  writeFile(home + kCurrentPath, "logins:\n" + login("https://forge.example", "stale"));
  writeFile(home + kLegacyPath, "logins:\n" + login("https://forge.example", "legacy"));
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"HOME", home}, {"XDG_CONFIG_HOME", xdg}}, "from-xdg"},
      {{{"XDG_CONFIG_HOME", xdg}}, "from-xdg"},               // no HOME needed
      {{{"HOME", home}, {"XDG_CONFIG_HOME", "xdg"}}, "stale"},  // relative: ignored
      {{{"HOME", home}, {"XDG_CONFIG_HOME", ""}}, "stale"},
      // An XDG directory without tea's file: the legacy file, as tea does.
      {{{"HOME", home}, {"XDG_CONFIG_HOME", home + "/empty"}}, "legacy"},
  };
  // The rows change nothing but the environment, so they can share one set of files.
  for (const Case& c : cases) {
    World w = worldWithEnv(c.env);
    Result<std::string> got = resolveToken(w, "forge.example");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

TEST(ResolveToken, WarnsWhenTheFileIsReadableByOthersAndKeepsInsecureMarked) {
  std::string home = makeTempDir("tolva-home");
  const std::string file = home + kCurrentPath;
  // Written by hand because login() has no insecure member.
  writeFile(file, "logins:\n  - name: lab\n    url: https://forge.example\n    token: tk\n"
                  "    insecure: true\n");
  // One file goes through three modes: 0600 is silent, and both 0640 and 0644 warn, so being
  // readable by the group is enough.
  for (mode_t mode : {0600, 0640, 0644}) {
    chmod(file.c_str(), mode);
    std::ostringstream err;
    World w = worldWithEnv({{"HOME", home}});
    // The warning goes to the World's error stream, apart from the result. The World keeps a
    // pointer, so the stream has to live as long as it is used.
    w.err = &err;
    Result<ResolvedToken> got = resolveTokenWithSource(w, "forge.example");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->token, "tk");  // the token still works
    EXPECT_EQ(got->login, "lab");
    // The mark is only reported to the caller here. It does not turn certificate checks off, as
    // the hint tested below says.
    EXPECT_TRUE(got->insecure);
    if (mode == 0600) {
      EXPECT_EQ(err.str(), "");
    } else {
      // The warning gives the full path, the mode in octal and the command that mends it, with the
      // path quoted because the macOS one contains a space.
      EXPECT_EQ(err.str(), "warning: " + file + " is readable by other users (mode " +
                               (mode == 0640 ? "0640" : "0644") +
                               "); it holds your Forgejo tokens: chmod 600 \"" + file + "\"\n");
    }
  }
  // TLS failures against that login's host name it and point to SSL_CERT_FILE;
  // other failures, and logins not marked insecure, are left alone.
  ResolvedToken lab{"tk", "lab", true};
  // The hint hangs on the error's kind, so the kind is given here along with a message as the HTTP
  // client would word it.
  Error tls("Get \"https://forge.example/api/v1/x\": SSL certificate problem: self-signed certificate",
            ErrorKind::kTls);
  // The error is wrapped first to show that its kind survives the added context. The hint goes at
  // the end, and the text before it stays as it was.
  EXPECT_EQ(withInsecureLoginHint(Error::wrap("fetching runs", tls), lab, "forge.example").message(),
            "fetching runs: " + tls.message() +
                " (tea login \"lab\" for forge.example is marked insecure, but tolva always "
                "verifies the server's certificate: point SSL_CERT_FILE at the certificate "
                "authority that signed it)");
  // Made without the TLS kind. A refused connection has nothing to do with certificates, so the
  // message must come back as it went in.
  Error refused("Get \"https://forge.example/\": dial tcp 1.2.3.4:443: connect: connection refused");
  EXPECT_EQ(withInsecureLoginHint(refused, lab, "forge.example").message(), refused.message());
  // The same TLS error with the login not marked insecure: the kind alone is not enough to bring
  // the hint.
  EXPECT_EQ(withInsecureLoginHint(tls, ResolvedToken{"tk", "lab", false}, "forge.example").message(),
            tls.message());
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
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
    World w = worldWithEnv(c.env);
    Result<std::string> got = resolveToken(w, "forge.example");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// An unset HOME and an empty one are treated alike: there is no place to look, which is an
// ordinary "no token" and not an error of its own.
TEST(ResolveToken, NoHomeDirectory) {
  for (const auto& env : {std::map<std::string, std::string>{},
                          std::map<std::string, std::string>{{"HOME", ""}}}) {
    World w = worldWithEnv(env);
    // The lower call has no way to report a reason; its empty string becomes the general message
    // in resolveToken.
    EXPECT_EQ(tokenFromTeaConfig(w, "forge.example"), "");
    Result<std::string> got = resolveToken(w, "forge.example");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), kNoToken);
  }
}

// Follows one home through three states: a directory in the current file's place, no current file,
// and a legacy file that cannot be opened. Only the second gives a token.
TEST(ResolveToken, UnreadableFilesArePassedOver) {
  std::string home = makeTempDir("tolva-home");
  // A directory where the file should be: it exists, so the legacy file is not read.
  writeFile(home + kCurrentPath + "/inner", "");
  // The legacy file is good from the start, so the empty answer that follows can come only from
  // the current place being occupied.
  writeFile(home + kLegacyPath, "logins:\n" + login("https://forge.example", "t2"));
  World w = worldWithEnv({{"HOME", home + "/"}});  // a trailing slash is cleaned away
  EXPECT_EQ(tokenFromTeaConfig(w, "forge.example"), "");
  // With the directory gone the current place is truly absent, and the same World now reaches the
  // legacy file: the files are looked up on each call.
  std::filesystem::remove_all(home + kCurrentPath);
  EXPECT_EQ(tokenFromTeaConfig(w, "forge.example"), "t2");
  if (geteuid() != 0) {  // root reads anything
    // Mode 0 takes the read permission from the owner too. The file still exists, but the answer
    // is empty instead of a failure.
    chmod((home + kLegacyPath).c_str(), 0);
    EXPECT_EQ(tokenFromTeaConfig(w, "forge.example"), "");
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace tolva

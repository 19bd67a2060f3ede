/*
 * Checks the secret a workstation keeps in its configuration directory and the registration keys
 * derived from it. loadWorkstationSecret makes the file on first use and returns the same secret
 * afterwards, also when several callers start at once; readWorkstationSecret only looks and never
 * makes one. Both refuse a file with the wrong type, mode or content instead of replacing it, and
 * the error names the path and what to do.
 */
#include "clients/workstation_secret.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_world.h"
#include "fakes/tolva_process.h"
#include "support/request_signature.h"

namespace tolva {
namespace {

using namespace ::tolva::testing;

// Uses lstat so that a symbolic link would show its own mode and not that of its target. The mask
// keeps the set-id and sticky bits, so a stray one would make the comparison fail.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(WorkstationSecretTest, PathFollowsXdgConfigHomeElseHome) {
  EXPECT_EQ(*workstationSecretPath(worldWithEnv({{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/h"}})),
            "/x/cfg/tolva/secret");
  // A relative XDG_CONFIG_HOME is ignored, as the base directory rules say.
  EXPECT_EQ(*workstationSecretPath(worldWithEnv({{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/h"}})),
            "/h/.config/tolva/secret");
  EXPECT_EQ(*workstationSecretPath(worldWithEnv({{"HOME", "/h"}})), "/h/.config/tolva/secret");
  // With neither variable there is no place for the secret, and the call fails instead of falling
  // back to the working directory.
  EXPECT_FALSE(workstationSecretPath(worldWithEnv({})));
}

TEST(WorkstationSecretTest, MadeOnFirstUseWithPrivateModesAndKeptAfterwards) {
  const std::string home = makeTempDir();
  const World world = worldWithEnv({{"HOME", home}});
  // A missing file is a successful read of nothing, not an error. The secret must not come into
  // being here, or the load below would no longer be a first use.
  EXPECT_EQ(readWorkstationSecret(world).value(), std::nullopt);
  ::umask(0);  // the modes must not depend on the caller's mask
  Result<std::string> first = loadWorkstationSecret(world);
  ::umask(022);
  ASSERT_TRUE(first) << first.error().message();
  // 64 hex digits stand for 32 bytes.
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string file = home + "/.config/tolva/secret";
  EXPECT_EQ(modeOf(home + "/.config/tolva"), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  // The file ends in a newline that the returned secret does not have.
  EXPECT_EQ(readFile(file), *first + "\n");
  EXPECT_EQ(*loadWorkstationSecret(world), *first);
  EXPECT_EQ(readWorkstationSecret(world).value(), *first);
  // Nothing but the secret is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home + "/.config/tolva"), {}), 1);
  // Another home gets another secret.
  EXPECT_NE(*loadWorkstationSecret(worldWithEnv({{"HOME", makeTempDir()}})), *first);
}

// Threads play the part of the processes. Whichever comes first settles the secret, and the others
// must return that one and not one they made themselves.
TEST(WorkstationSecretTest, ProcessesStartingAtOnceShareOneSecret) {
  const std::string cfg = makeTempDir();
  const World world = worldWithEnv({{"XDG_CONFIG_HOME", cfg}});
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Each thread writes to its own element and the vector is not resized meanwhile, so no lock is
    // needed. The index is copied because the loop changes it.
    threads.emplace_back([&, i] {
      Result<std::string> s = loadWorkstationSecret(world);
      got[i] = s ? *s : "error: " + s.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& s : got) EXPECT_EQ(s, got[0]);
  // Equality alone would also hold if all eight had failed with the same message; the length rules
  // that out.
  EXPECT_EQ(got[0].size(), 64u);
}

TEST(WorkstationSecretTest, UnsafeOrDamagedFilesAreRefusedNamingThePathAndTheFix) {
  // Valid content, so that the rows using it can be refused only for the mode or the link.
  const std::string good = std::string(64, 'c').append("\n");
  struct Case {
    std::string name;
    std::function<void(const std::string& dir, const std::string& file)> make;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"readable by others",
       [&](const std::string&, const std::string& f) {
         writeFile(f, good);
         ::chmod(f.c_str(), 0644);
       },
       "run: chmod 600 "},
      {"readable by the group",
       [&](const std::string&, const std::string& f) {
         writeFile(f, good);
         ::chmod(f.c_str(), 0640);
       },
       "open to group or others (mode 0640)"},
      {"a symbolic link",
       [&](const std::string& d, const std::string& f) {
         // The target has good content and a private mode, so it is the link itself that is
         // refused.
         writeFile(d + "/real", good);
         ::chmod((d + "/real").c_str(), 0600);
         // An ASSERT returns from the enclosing function, here the lambda, which is why it has to
         // return void.
         ASSERT_EQ(::symlink((d + "/real").c_str(), f.c_str()), 0);
       },
       "is a symbolic link"},
      {"a directory", [&](const std::string&, const std::string& f) { ::mkdir(f.c_str(), 0700); },
       "is not a regular file"},
      {"too short",
       [&](const std::string&, const std::string& f) {
         // The damaged files get mode 0600, so the mode check lets them through and the content
         // check is the one that speaks.
         writeFile(f, "abc\n");
         ::chmod(f.c_str(), 0600);
       },
       "does not hold 64 lower-case hex digits"},
      {"upper case",
       [&](const std::string&, const std::string& f) {
         writeFile(f, std::string(64, 'C').append("\n"));
         ::chmod(f.c_str(), 0600);
       },
       "does not hold 64 lower-case hex digits"},
      {"empty",
       [&](const std::string&, const std::string& f) {
         writeFile(f, "");
         ::chmod(f.c_str(), 0600);
       },
       "remove it to have a new secret made"},
  };
  for (const Case& c : cases) {
    const std::string cfg = makeTempDir();
    const std::string dir = cfg + "/tolva";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string file = dir + "/secret";
    c.make(dir, file);
    const World world = worldWithEnv({{"XDG_CONFIG_HOME", cfg}});
    Result<std::string> result = loadWorkstationSecret(world);
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().message().find(file), std::string::npos) << c.name << ": " << result.error().message();
    EXPECT_NE(result.error().message().find(c.says), std::string::npos) << c.name << ": " << result.error().message();
    // The reading call refuses as well. Answering "no secret" here would hide a damaged file
    // behind the reply meant for a missing one.
    EXPECT_FALSE(readWorkstationSecret(world)) << c.name;
  }
}

TEST(WorkstationSecretTest, ADirectoryOthersMayWriteIsRefusedBeforeASecretIsMade) {
  const std::string cfg = makeTempDir();
  const std::string dir = cfg + "/tolva";
  // The mode given to mkdir is cut by the umask: with 022, 0777 would become 0755. The chmod that
  // follows is not subject to it and really opens the directory.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ::chmod(dir.c_str(), 0777);
  Result<std::string> s = loadWorkstationSecret(worldWithEnv({{"XDG_CONFIG_HOME", cfg}}));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("run: chmod 700 " + dir), std::string::npos) << s.error().message();
  // The check must come before the file is made, since others could replace a secret in a
  // directory they may write to.
  EXPECT_FALSE(std::filesystem::exists(dir + "/secret"));
}

TEST(WorkstationSecretTest, RegistrationKeyIsTheMacOfTheUrlUnderTheSecret) {
  // printf 'tolva relay registration v1\nhttp://10.77.0.5:18081/wakeup' |
  //   openssl dgst -sha256 -hmac "$(printf 'a%.0s' $(seq 64))"
  EXPECT_EQ(registrationKey(std::string(64, 'a'), "http://10.77.0.5:18081/wakeup"), "48bc42dcb1872e15153f3ca5fcb1275ad6c0de621e0f35299990afb2e653674d");
  // The two URLs differ only in the port, and that is enough for another key. The secret is used
  // as its 64 characters of text, as the openssl command above shows, not as the 32 bytes they
  // spell.
  EXPECT_NE(registrationKey(std::string(64, 'a'), "http://10.77.0.5:19999/wakeup"),
            registrationKey(std::string(64, 'a'), "http://10.77.0.5:18081/wakeup"));
}

}  // namespace
}  // namespace tolva

/*
 * Checks how an owner/name pair is obtained from git. The URL parser is fed texts directly, while
 * the lookup through git runs against a scripted process runner, so no real git is started. A new
 * world already holds a successful answer for origin, and each lookup test replaces it before
 * making the call. Failures come back as error values, and their messages are compared in full
 * because users read them.
 */
#include "forge/git_remote.h"

#include <gtest/gtest.h>

#include "fakes/forge_test_world.h"

namespace tolva::forge {
namespace {

using TestWorld = testing::ForgeTestWorld;

TEST(RepoFromRemoteUrl, RemoteFormsGiveOwnerAndName) {
  struct Case {
    std::string url;
    std::string repo;
  } cases[] = {
      {"https://forge.example/ravik/tolva.git", "ravik/tolva"},
      {"https://forge.example/ravik/tolva", "ravik/tolva"},
      {"https://forge.example:8443/ravik/tolva.git\n", "ravik/tolva"},
      {"http://user:pw@forge.example/group/ravik/tolva", "ravik/tolva"},
      {"ssh://git@forge.example:2222/ravik/tolva.git", "ravik/tolva"},
      {"git@forge.example:ravik/tolva.git", "ravik/tolva"},
      {"forge.example:ravik/tolva", "ravik/tolva"},
      {"git@[::1]:ravik/tolva.git", "ravik/tolva"},  // last ":" of the head
      {"/srv/git/ravik/tolva.git", "ravik/tolva"},
      {"../ravik/tolva", "ravik/tolva"},
      {"ravik/tolva", "ravik/tolva"},
      {"  \travik/tolva.git \r\n", "ravik/tolva"},
      {"ravik/tolva.git.git", "ravik/tolva.git"},  // only one ".git" goes
  };
  for (const auto& c : cases) {
    auto got = repoFromRemoteUrl(c.url);
    ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error().message();
    EXPECT_EQ(*got, c.repo) << c.url;
  }
}

TEST(RepoFromRemoteUrl, TextWithoutSlashOrOwnerAndNameIsRefused) {
  struct Case {
    std::string url;
    std::string message;
  } cases[] = {
      {"tolva", "cannot parse repo from remote URL \"tolva\""},
      {"git@forge.example:tolva.git\n",
       "cannot parse repo from remote URL \"git@forge.example:tolva\""},
      {"", "cannot parse repo from remote URL \"\""},
      {"a\tb", "cannot parse repo from remote URL \"a\\tb\""},
      // What the pieces give must be a repository name: it goes into API paths.
      {"https://forge.example/ravik/tolva/", "invalid repository \"tolva/\": expected owner/name"},
      {"/tolva", "invalid repository \"/tolva\": expected owner/name"},
      {"https://forge.example/../admin.git", "invalid repository \"../admin\": expected owner/name"},
      {"git@forge.example:ravik/to%2Flva", "invalid repository \"ravik/to%2Flva\": expected owner/name"},
      {"https://forge.example/ravik/tolva?x=1", "invalid repository \"ravik/tolva?x=1\": expected owner/name"},
      {"git@forge.example:rav ik/tolva", "invalid repository \"rav ik/tolva\": expected owner/name"},
  };
  for (const auto& c : cases) {
    auto got = repoFromRemoteUrl(c.url);
    ASSERT_FALSE(got.has_value()) << c.url;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(RepoFromGitRemote, RunsGitWithArgumentVectorInWorkingDirectory) {
  TestWorld t;
  // The shell characters must arrive as plain text: the directory travels in its own field and the
  // arguments as separate strings, never joined into one command line.
  t.cwd = "/home/dev/my repo; rm -rf x";
  t.processes.exits(0, "https://forge.example/ravik/tolva.git\n");
  auto got = repoFromGitRemote(t.world);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "ravik/tolva");
  ASSERT_EQ(t.processes.runs.size(), 1u);
  const auto& command = t.processes.runs[0];
  EXPECT_EQ(command.argv, (std::vector<std::string>{"git", "remote", "get-url", "origin"}));
  EXPECT_EQ(command.workingDirectory, std::optional<std::string>("/home/dev/my repo; rm -rf x"));
  EXPECT_TRUE(command.captureStdout);
  EXPECT_TRUE(command.captureStderr);
}

TEST(RepoFromGitRemote, GitFailuresAreWrapped) {
  {
    TestWorld t;
    // Only the exit status reaches the message; what git wrote to stderr does not.
    t.processes.exits(2, "", "error: No such remote 'origin'\n");
    auto got = repoFromGitRemote(t.world);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "git remote get-url origin: exit status 2");
    ASSERT_NE(got.error().cause(), nullptr);
  }
  {
    TestWorld t;
    // Set directly because exits() describes a process that ran, whereas here none could be
    // started.
    t.processes.next = std::unexpected(Error("exec: \"git\": executable file not found in $PATH"));
    auto got = repoFromGitRemote(t.world);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              "git remote get-url origin: exec: \"git\": executable file not found in $PATH");
  }
  {
    TestWorld t;
    // Git succeeded but printed nothing useful, so the error is the parser's own, without the "git
    // remote get-url origin" prefix.
    t.processes.exits(0, "\n");
    auto got = repoFromGitRemote(t.world);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "cannot parse repo from remote URL \"\"");
  }
}

}  // namespace
}  // namespace tolva::forge

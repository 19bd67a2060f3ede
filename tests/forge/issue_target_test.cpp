/*
 * Checks how the issue commands turn their arguments into a repository and an issue number. The
 * number parser is tested alone first, then the resolver that combines it with the --repo flag,
 * the positional arguments and, as a last resort, the git remote. The repository is settled before
 * the number is looked at, which decides the error a user sees when both are bad. The scripted
 * process runner records its runs, so the tests can also tell whether git was started at all.
 */
#include "forge/issue_target.h"

#include <gtest/gtest.h>

#include "fakes/forge_test_world.h"

namespace tolva::forge {
namespace {

using TestWorld = testing::ForgeTestWorld;

// A leading plus and leading zeros are allowed, and "007" is 7. The largest int64_t is the upper
// limit and is itself accepted.
TEST(ParseIssueNumber, AcceptsPositiveDecimalIntegers) {
  struct Case {
    std::string text;
    int64_t number;
  } cases[] = {
      {"1", 1}, {"12", 12}, {"+12", 12}, {"007", 7}, {"9223372036854775807", INT64_MAX},
  };
  for (const auto& c : cases) {
    auto got = parseIssueNumber(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.number) << c.text;
  }
}

// The whole text must be the number: nothing is trimmed, and a sign may appear once.
// 9223372036854775808 is one past the limit and is refused instead of wrapping round. The message
// shows the input escaped, so a trailing line break appears as a backslash and an n.
TEST(ParseIssueNumber, RejectsOtherTextsQuotingThem) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"0", R"(issue must be a positive integer, got "0")"},
      {"-3", R"(issue must be a positive integer, got "-3")"},
      {"12a", R"(issue must be a positive integer, got "12a")"},
      {"", R"(issue must be a positive integer, got "")"},
      {"+", R"(issue must be a positive integer, got "+")"},
      {"+-3", R"(issue must be a positive integer, got "+-3")"},
      {"++3", R"(issue must be a positive integer, got "++3")"},
      {" 12", R"(issue must be a positive integer, got " 12")"},
      {"12\n", R"(issue must be a positive integer, got "12\n")"},
      {"1_000", R"(issue must be a positive integer, got "1_000")"},
      {"0x1f", R"(issue must be a positive integer, got "0x1f")"},
      {"1.0", R"(issue must be a positive integer, got "1.0")"},
      {"-0", R"(issue must be a positive integer, got "-0")"},
      {"9223372036854775808", R"(issue must be a positive integer, got "9223372036854775808")"},
      {"#12", R"(issue must be a positive integer, got "#12")"},
  };
  for (const auto& c : cases) {
    auto got = parseIssueNumber(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(ResolveIssueTarget, RepositoryComesFromArgumentThenFlagThenRemote) {
  struct Case {
    std::string flag;
    std::vector<std::string> args;
    std::string repo;
    int64_t number;
    // Git must run only when neither the arguments nor the flag settle the repository.
    bool ranGit;
  } cases[] = {
      {"flag/repo", {"arg/repo", "7"}, "arg/repo", 7, false},
      {"", {"arg/repo", "+7"}, "arg/repo", 7, false},
      {"flag/repo", {"8"}, "flag/repo", 8, false},
      {"", {"9"}, "origin-owner/origin-repo", 9, true},
      // An empty positional repository counts as not given.
      {"flag/repo", {"", "10"}, "origin-owner/origin-repo", 10, true},
  };
  for (const auto& c : cases) {
    // A fresh world for each row keeps the run count to that row. Its ready-made remote answer
    // supplies "origin-owner/origin-repo".
    TestWorld t;
    auto got = resolveIssueTarget(c.flag, c.args, t.world);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->repo, c.repo);
    EXPECT_EQ(got->number, c.number);
    EXPECT_EQ(t.processes.runs.size(), c.ranGit ? 1u : 0u);
  }
}

// Both inputs are bad in each half, "12a" and "0" being invalid numbers too, yet only the
// repository error is reported. First git itself fails, then it succeeds with text that has no
// slash; either error is added after the same --repo prefix.
TEST(ResolveIssueTarget, InferenceFailureComesBeforeTheIssueCheck) {
  TestWorld t;
  t.processes.exits(128, "",
                    "fatal: not a git repository (or any of the parent directories): .git\n");
  auto got = resolveIssueTarget("", {"12a"}, t.world);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "--repo not set and could not infer from git remote: git remote get-url origin: "
            "exit status 128");

  TestWorld u;
  u.processes.exits(0, "no-slash-here\n");
  got = resolveIssueTarget("", {"0"}, u.world);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "--repo not set and could not infer from git remote: "
            "cannot parse repo from remote URL \"no-slash-here\"");
}

TEST(ResolveIssueTarget, BadIssueWithKnownRepository) {
  TestWorld t;
  auto got = resolveIssueTarget("", {"ravik/tolva", "-3"}, t.world);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), R"(issue must be a positive integer, got "-3")");
  // The bad number is reported without git having been started, since the first argument already
  // named the repository.
  EXPECT_TRUE(t.processes.runs.empty());
}

}  // namespace
}  // namespace tolva::forge

// The command tree of the built program, run as a process: help, unknown
// commands, argument-count rules, flag values and the exit convention.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/tolva_process.h"

namespace tolva {
namespace {

using namespace ::tolva::testing;

// Marks a run that got through parsing. With no token in reach, a command that needs one stops
// here, so a case expecting this text proves that its arguments and flag values were accepted.
constexpr const char* kNoToken = "no token found; set FORGEJO_TOKEN or configure tea";

// Builds the trace label that a failing case is reported with. The brackets keep word limits
// visible, so an empty argument shows up as [] instead of vanishing: {"agent", ""} gives "tolva
// [agent] []".
std::string joined(const std::vector<std::string>& args) {
  std::string s = "tolva";
  for (const std::string& a : args) s += " [" + a + "]";
  return s;
}

// Counts the places where the part starts, overlapping ones included, because the search resumes
// one character after the last hit: "aa" is found twice in "aaa".
size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Runs tolva with no token anywhere, an empty home and a working directory
// that is neither a git checkout nor a slot.
class CommandTree : public ::testing::Test {
 protected:
  // HOME points at an empty directory and FORGEJO_TOKEN is removed, so settings of the person
  // running the tests cannot change the outcome. An empty cwd stands for work_; pass a path only
  // when the command's result depends on where it runs.
  ChildResult run(const std::vector<std::string>& args, const std::string& cwd = "") {
    ChildOptions opts;
    opts.args = args;
    opts.env = {{"HOME", home_}};
    opts.unsetEnv = {"FORGEJO_TOKEN"};
    opts.cwd = cwd.empty() ? work_ : cwd;
    return runChild(opts, std::chrono::seconds(20));
  }

  // Runs a command that must fail with `message` as the last line of standard error.
  ChildResult runFailing(const std::vector<std::string>& args, const std::string& message) {
    // The checks are EXPECT and not ASSERT because gtest's fatal assertions need a function
    // returning void. After a mismatch the result is still returned, and the caller's own checks
    // run as well.
    ChildResult r = run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.lastErrLine(), message) << r.err;
    return r;
  }

  // The same for a refusal of the parser, whose report starts with the message.
  ChildResult runRefused(const std::vector<std::string>& args, const std::string& message) {
    ChildResult r = runFailing(args, message);
    // rfind with position 0 can match only at the very start, so this is a prefix test. Together
    // with the last-line check in runFailing it pins the message at both ends of the report.
    EXPECT_EQ(r.err.rfind("Error: " + message + "\n", 0), 0u) << r.err;
    return r;
  }

  // The overload taking an error_code reports trouble through ec, which is ignored, so a directory
  // that cannot be removed does not fail the test.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
    std::filesystem::remove_all(work_, ec);
  }

  // gtest builds a new fixture object for every test, so these initialisers give each test its own
  // pair of directories, ready before the first run().
  std::string home_ = makeTempDir("tolva-home");
  std::string work_ = makeTempDir("tolva-work");
};

// A bare command group such as "agent" counts as a help request too: it prints its help and exits
// with 0, just as with --help.
TEST_F(CommandTree, HelpRequestsSucceed) {
  struct Case {
    std::vector<std::string> args;
    std::string usage;  // the usage line shown
    std::string text;   // a help text that must appear
  } cases[] = {
      {{}, "tolva [command]", "NORV tolva monorepo toolkit"},
      {{"--help"}, "tolva [command]", "NORV tolva monorepo toolkit"},
      {{"-h"}, "tolva [command]", "NORV tolva monorepo toolkit"},
      {{"agent"}, "tolva agent [command]",
       "Agent session utilities (relay registration, wakeup listener)"},
      {{"agent", "--help"}, "tolva agent [command]", "opened-pr"},
      {{"ci"}, "tolva ci [command]", "Interact with Forgejo Actions CI"},
      {{"ci", "workflow"}, "tolva ci workflow [command]", "Manage Forgejo Actions workflows"},
      {{"dispatcher"}, "tolva dispatcher [command]",
       "Non-LLM dispatcher that routes Forgejo events to Claude agent slots"},
      {{"issue"}, "tolva issue [command]", "Manage Forgejo issues"},
      {{"comment", "--help"}, "tolva comment [repo] <issue> [flags]",
       "If repo is omitted it is inferred from the current git remote."},
      {{"issue", "view", "-h"}, "tolva issue view [repo] <issue> [flags]", "--comments"},
      {{"agent", "opened-pr", "--help"}, "tolva agent opened-pr <pr> [flags]",
       "Records the PR number that this slot opened"},
      {{"ci", "workflow", "run", "--help"}, "tolva ci workflow run <workflow-file> [flags]",
       "The workflow argument is the filename of the workflow"},
      // Help wins over a broken argument count or extra words.
      {{"comment", "a", "b", "c", "--help"}, "tolva comment [repo] <issue> [flags]", "--stdin"},
      {{"agent", "opened-pr", "--help"}, "tolva agent opened-pr <pr> [flags]", "--dispatcher-url"},
      {{"dispatcher", "run", "--help"}, "tolva dispatcher run [flags]", "--state-file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    ChildResult r = run(c.args);
    EXPECT_EQ(r.exitCode, 0);
    // The heading before and the newline after make this match a whole usage line. "tolva agent
    // [command]" would not be satisfied by a longer line that merely starts the same way.
    EXPECT_NE(r.out.find("Usage:\n  " + c.usage + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    // Requested help belongs on standard output alone. The usage shown with a refusal goes the
    // other way, to standard error.
    EXPECT_EQ(r.err, "");
  }
}

// The listing order is not alphabetical ("wakeup" comes before "register"), so it is checked as a
// sequence. Lines between the expected children do not matter, only that each name is found after
// the one before it.
TEST_F(CommandTree, ChildrenAppearInRegistrationOrder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> children;
  } cases[] = {
      {{}, {"agent", "ci", "comment", "dispatcher", "doctor", "issue"}},
      {{"agent"}, {"wakeup", "register", "deregister", "slot-info", "done", "opened-pr"}},
      {{"ci"}, {"logs", "workflow"}},
      {{"ci", "workflow"}, {"list", "run"}},
      {{"dispatcher"}, {"run", "broadcast", "status"}},
      {{"issue"}, {"view"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    ChildResult r = run(c.args);
    // Fatal, since searching the output of a failed run would only add misleading failures.
    ASSERT_EQ(r.exitCode, 0);
    size_t last = 0;
    for (const std::string& child : c.children) {
      // The line start, the two spaces of indent and the space after the name keep the match to a
      // whole entry. Without them "register" would be found inside "deregister".
      size_t at = r.out.find("\n  " + child + " ", last);
      ASSERT_NE(at, std::string::npos) << child << " in\n" << r.out;
      // Moves the next search past the start of this entry. If "register" were listed above
      // "wakeup", the search for it would begin too late and find nothing.
      last = at + 1;
    }
  }
  // workflow hangs under ci only.
  EXPECT_EQ(run({}).out.find("\n  workflow "), std::string::npos);
}

// The message names the deepest command reached, so "lst" is reported for "tolva ci workflow" and
// not for "tolva". Flags belong to their command: --repo is accepted after "comment" but unknown
// at the root. For "--bogus=1" only the name is reported, without its value.
TEST_F(CommandTree, UnknownCommandsAndFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"foo"}, "unknown command \"foo\" for \"tolva\""},
      {{"workflow", "list"}, "unknown command \"workflow\" for \"tolva\""},
      {{"agent", "nope"}, "unknown command \"nope\" for \"tolva agent\""},
      {{"ci", "workflow", "lst"}, "unknown command \"lst\" for \"tolva ci workflow\""},
      {{"comment", "--bogus", "5"}, "unknown flag: --bogus"},
      {{"comment", "--bogus=1", "5"}, "unknown flag: --bogus"},
      {{"comment", "-x", "5"}, "unknown shorthand flag: 'x' in -x"},
      {{"--repo", "a/b"}, "unknown flag: --repo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    ChildResult r = runRefused(c.args, c.message);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CommandTree, ArgumentCountRules) {
  // The cases append the number of words received. {"comment", "a/b", "1", "x"} has three words
  // after the command, which makes "accepts between 1 and 2 arg(s), received 3".
  const std::string kOne = "accepts 1 arg(s), received ";
  const std::string kOneTwo = "accepts between 1 and 2 arg(s), received ";
  struct Case {
    // Words used up as flag values are not counted: in "--body x --repo a/b" both x and a/b belong
    // to flags, which leaves 0. After "--" the same kind of word does count, so "-3", "--body" and
    // "x" make 3.
    std::vector<std::string> args;
    std::string message;
    std::string usage;
  } cases[] = {
      {{"comment"}, kOneTwo + "0", "tolva comment [repo] <issue> [flags]"},
      {{"comment", "a/b", "1", "x"}, kOneTwo + "3", "tolva comment [repo] <issue> [flags]"},
      {{"issue", "view"}, kOneTwo + "0", "tolva issue view [repo] <issue> [flags]"},
      {{"issue", "view", "a", "b", "c", "d"}, kOneTwo + "4", "tolva issue view [repo] <issue> [flags]"},
      {{"agent", "opened-pr"}, kOne + "0", "tolva agent opened-pr <pr> [flags]"},
      {{"agent", "opened-pr", "1", "2"}, kOne + "2", "tolva agent opened-pr <pr> [flags]"},
      {{"ci", "workflow", "run"}, kOne + "0", "tolva ci workflow run <workflow-file> [flags]"},
      {{"ci", "workflow", "run", "a.yml", "b.yml"}, kOne + "2",
       "tolva ci workflow run <workflow-file> [flags]"},
      // Flags do not count; words that name commands do.
      {{"comment", "--body", "x", "--repo", "a/b"}, kOneTwo + "0",
       "tolva comment [repo] <issue> [flags]"},
      {{"comment", "agent", "issue", "dispatcher"}, kOneTwo + "3",
       "tolva comment [repo] <issue> [flags]"},
      {{"agent", "opened-pr", "done", "slot-info"}, kOne + "2", "tolva agent opened-pr <pr> [flags]"},
      // After "--" every word is an argument, flag-like or not.
      {{"comment", "--", "-3", "--body", "x"}, kOneTwo + "3", "tolva comment [repo] <issue> [flags]"},
      {{"agent", "opened-pr", "--"}, kOne + "0", "tolva agent opened-pr <pr> [flags]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    // The parser's report with the usage first, the bare message last.
    ChildResult r = runRefused(c.args, c.message);
    // The usage must be that of the command whose rule was broken, not that of its parent or the
    // root.
    EXPECT_NE(r.err.find("Usage:\n  " + c.usage + "\n"), std::string::npos) << r.err;
    // The two places are the "Error: " line at the top and the bare last line. An exact count also
    // catches a message printed once too often.
    EXPECT_EQ(occurrences(r.err, c.message), 2u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CommandTree, SatisfiedRulesReachTheAction) {
  // "--" lets a negative number through as the issue argument; the action
  // itself then rejects it.
  struct Case {
    // Each of these has an acceptable number of words, so the failure has to come from the command
    // itself. "comment dispatcher 12a" shows that a command name is taken as a plain repo argument
    // here.
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"comment", "--repo", "a/b", "--", "-3"}, "issue must be a positive integer, got \"-3\""},
      {{"comment", "a/b", "--", "-3"}, "issue must be a positive integer, got \"-3\""},
      {{"comment", "a/b", "0", "--body", "x"}, "issue must be a positive integer, got \"0\""},
      {{"comment", "dispatcher", "12a"}, "issue must be a positive integer, got \"12a\""},
      {{"ci", "workflow", "list"}, kNoToken},
      {{"ci", "workflow", "list", "extra", "words"}, kNoToken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    // Uses runFailing and not runRefused because these are errors of the action, not of the
    // parser, and the start of the report is left unchecked.
    ChildResult r = runFailing(c.args, c.message);
    EXPECT_EQ(occurrences(r.err, c.message), 2u) << r.err;
  }
}

TEST_F(CommandTree, CommandsWithoutARuleIgnoreTheirArguments) {
  // The runs start two levels below the slot directory, so the name "tolva-slot-2" has to be found
  // further up the path. The file written next is there so that the directory exists to run in.
  std::string slotDir = work_ + "/tolva-slot-2/src/pkg";
  ::tolva::testing::writeFile(slotDir + "/.keep", "");
  ChildResult plain = run({"agent", "slot-info"}, slotDir);
  // Two of the extra words, "run" and "agent", are also command names, to show that they are not
  // looked up as subcommands once the command has been found.
  ChildResult extra = run({"agent", "slot-info", "extra", "words", "run", "agent"}, slotDir);
  EXPECT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(plain.out, "slot=tolva-slot-2\nport=20000\n");
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(extra.exitCode, 0) << extra.err;
  EXPECT_EQ(extra.out, plain.out);
  EXPECT_EQ(extra.err, "");

  // A failing command without a rule fails the same way with extra words.
  ChildResult failing = run({"dispatcher", "run", "--port", "0"});
  // The two failures are compared with each other and not with a fixed text, so this part holds
  // whatever the wording of the message is.
  ChildResult failingExtra = run({"dispatcher", "run", "--port", "0", "extra", "broadcast"});
  EXPECT_EQ(failing.exitCode, 1);
  EXPECT_EQ(failingExtra.exitCode, 1);
  EXPECT_EQ(failingExtra.lastErrLine(), failing.lastErrLine());
}

// Every case ends in exit code 1, and the message tells how far it got. A refused value is
// reported with its flag, while an accepted one leads to the missing token. Acceptance is all that
// shows here, not the number the text was read as.
TEST_F(CommandTree, IntegerFlagValues) {
  struct Case {
    // The range cases sit on both sides of the signed 64-bit limits: 9223372036854775807 passes
    // and one more is out of range, and likewise at the negative end. 0x2a, 052, 0b101010 and 0o52
    // are all ways to write 42. With a leading zero meaning octal, 08 is no number, as 8 is not an
    // octal digit. In "--pr abc --pr 7" the good second value does not rescue the first.
    std::vector<std::string> args;
    std::string message;  // last line of standard error
  } cases[] = {
      {{"ci", "logs", "--pr", "abc"}, "--pr: invalid integer abc"},
      {{"ci", "logs", "--pr", "1.5"}, "--pr: invalid integer 1.5"},
      {{"ci", "logs", "--pr", "12a"}, "--pr: invalid integer 12a"},
      {{"ci", "logs", "--pr", "08"}, "--pr: invalid integer 08"},
      {{"ci", "logs", "--pr="}, "--pr: invalid integer "},
      {{"ci", "logs", "--run", "9223372036854775808"}, "--run: value out of range 9223372036854775808"},
      {{"ci", "logs", "--task", "-9223372036854775809"},
       "--task: value out of range -9223372036854775809"},
      {{"dispatcher", "run", "--port", "http"}, "--port: invalid integer http"},
      {{"agent", "wakeup", "--issue", "x1"}, "--issue: invalid integer x1"},
      {{"dispatcher", "broadcast", "--dispatcher-port", ""}, "--dispatcher-port: invalid integer "},
      // Accepted forms: the command goes on to its token lookup.
      {{"ci", "logs", "--pr", "42"}, kNoToken},
      {{"ci", "logs", "--pr", "+42"}, kNoToken},
      {{"ci", "logs", "--pr", "0x2a"}, kNoToken},
      {{"ci", "logs", "--pr", "052"}, kNoToken},
      {{"ci", "logs", "--pr", "0b101010"}, kNoToken},
      {{"ci", "logs", "--pr", "0o52"}, kNoToken},
      {{"ci", "logs", "--pr", "-5"}, kNoToken},
      {{"ci", "logs", "--run", "9223372036854775807"}, kNoToken},
      {{"ci", "logs", "--task", "-9223372036854775808"}, kNoToken},
      {{"ci", "logs", "--pr", "abc", "--pr", "7"}, "--pr: invalid integer abc"},
      {{"ci", "logs", "--pr", "7", "--pr", "8"}, kNoToken},  // the last one wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    // The returned result is not needed, as runFailing makes both checks itself. An empty value
    // leaves a message that ends in a space after "integer", and that space is part of the
    // comparison.
    runFailing(c.args, c.message);
  }
}

TEST_F(CommandTree, EmptyFlagValueAfterEquals) {
  // "--body=" is an empty body, not a request to take the next word as the body.
  ChildResult r = run({"comment", "a/b", "5", "--body=", "--stdin"});
  EXPECT_EQ(r.exitCode, 1);
  // Had "--body=" taken the next word, the body would be "--stdin" and not empty, and this message
  // could not appear.
  EXPECT_EQ(r.lastErrLine(), "comment body is empty; use --body or --stdin") << r.err;
  r = run({"comment", "a/b", "5", "--body=", "--", "--stdin"});
  // Behind "--" the word "--stdin" is an argument, so it counts along with "a/b" and "5", which
  // makes 3. The count rule speaks before the action looks at the body.
  EXPECT_EQ(r.lastErrLine(), "accepts between 1 and 2 arg(s), received 3") << r.err;
}

}  // namespace
}  // namespace tolva

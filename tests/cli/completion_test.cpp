// The shell completions generated from the command tree at build time, driven
// the way the shells drive them: bash through its completion function and
// COMP_WORDS/COMP_CWORD, fish through "complete -C" (skipped without fish).
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/tolva_process.h"

namespace tolva {
namespace {

using namespace ::tolva::testing;

// TOLVA_BUILD_DIR is a macro that has to be defined when this test is compiled. The scripts are
// read from the build tree, so they must have been generated before the tests run.
const std::string kCompletions = std::string(TOLVA_BUILD_DIR) + "/completions";

// The bash test compares candidates in order, so a new event type has to be added here at the
// position where the completion offers it. The fish test sorts both sides and does not care.
const std::vector<std::string> kEventTypes = {"action_run",
                                              "broadcast",
                                              "dispatch",
                                              "issue_comment",
                                              "issue_comment_deleted",
                                              "issue_comment_edited",
                                              "pull_request_closed",
                                              "pull_request_comment_deleted",
                                              "pull_request_comment_edited",
                                              "pull_request_review_approved",
                                              "pull_request_review_comment",
                                              "pull_request_review_rejected",
                                              "stop"};

// A newline at the end adds no empty last element: "a\n" gives one line, and so does "a". A lone
// "\n" gives a single empty line, which bashComplete has to handle.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The brackets make an empty word under the cursor visible in a failure message.
std::string shown(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) s += "[" + w + "] ";
  return s;
}

// COMPREPLY of the bash completion function for a command line whose last
// word is the one under the cursor.
std::vector<std::string> bashComplete(const std::vector<std::string>& words) {
  ChildOptions opts;
  opts.program = "bash";
  // After -c and the script, the word "bash" fills $0 and the path of the completion file is $1.
  // The shift drops that path, leaving just the command line. For {"tolva", "di"} two words
  // remain, so COMP_CWORD is 1, the index of "di". Exit code 3 marks a file that could not be
  // sourced.
  opts.args = {"--norc", "--noprofile", "-c",
               "source \"$1\" || exit 3; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); "
               "_tolva; printf '%s\\n' \"${COMPREPLY[@]}\"",
               "bash", kCompletions + "/tolva.bash"};
  // The words travel as separate process arguments and are never spliced into the script, so they
  // need no quoting and an empty last word survives.
  opts.args.insert(opts.args.end(), words.begin(), words.end());
  ChildResult r = runChild(opts, std::chrono::seconds(20));
  EXPECT_EQ(r.exitCode, 0) << shown(words) << r.err;
  // The exit code is that of the final printf, so an error inside the completion function would
  // show only here.
  EXPECT_EQ(r.err, "") << shown(words);
  std::vector<std::string> got = lines(r.out);
  // Without arguments printf still applies its format once and prints one newline. That single
  // empty line means no candidates and must become an empty list to match the cases that want {}.
  if (got.size() == 1 && got[0].empty()) got.clear();  // printf of an empty array
  return got;
}

TEST(BashCompletion, CommandsFlagsAndValues) {
  std::vector<std::string> slots;
  // Builds tolva-slot-1 to tolva-slot-9, the complete set offered for --slot of "agent done".
  for (int n = 1; n <= 9; ++n) slots.push_back("tolva-slot-" + std::to_string(n));
  struct Case {
    // The last word is the one being completed, so "" asks for everything possible at that point.
    // Bash itself splits "--events=st" at the equals sign, which is why that case passes
    // "--events", "=" and "st" as three words.
    std::vector<std::string> words;
    // Candidates replace the whole word under the cursor. For "dispatch,a" the reply therefore
    // repeats the finished part, "dispatch,action_run", and not just "action_run".
    std::vector<std::string> want;
  } cases[] = {
      {{"tolva", ""}, {"agent", "ci", "comment", "dispatcher", "doctor", "issue", "relay"}},
      {{"tolva", "di"}, {"dispatcher"}},
      {{"tolva", "relay", ""}, {"serve", "registrations"}},
      {{"tolva", "relay", "serve", "--s"}, {"--state-file", "--spool-file", "--secret-file"}},
      {{"tolva", "relay", "serve", "--h"}, {"--help", "--hook-allow-from"}},
      {{"tolva", "dispatcher", "r"}, {"run"}},
      {{"tolva", "ci", "workflow", ""}, {"list", "run"}},
      {{"tolva", "agent", "s"}, {"slot-info"}},
      {{"tolva", "dispatcher", "run", "--st"}, {"--state-file"}},
      {{"tolva", "dispatcher", "broadcast", "--"}, {"--help", "--dispatcher-port", "--message", "--event"}},
      {{"tolva", "issue", "view", "--c"}, {"--comments"}},
      // A flag's value is skipped, even when it names a command.
      {{"tolva", "agent", "wakeup", "--repo", "dispatcher", "--ev"}, {"--events"}},
      {{"tolva", "--help", "agent", "opened-pr", "--sl"}, {"--slot"}},
      {{"tolva", "agent", "wakeup", "--events", ""}, kEventTypes},
      {{"tolva", "agent", "wakeup", "--events", "dispatch,a"}, {"dispatch,action_run"}},
      {{"tolva", "agent", "wakeup", "--events", "=", "st"}, {"stop"}},
      {{"tolva", "agent", "done", "--slot", ""}, slots},
      {{"tolva", "agent", "wakeup", "--slot", "tolva-slot-4"}, {"tolva-slot-4"}},
      // No value set is known for these.
      {{"tolva", "agent", "wakeup", "--repo", ""}, {}},
      {{"tolva", "dispatcher", "run", "--slot", ""}, {}},
      // Unknown words and everything after "--" get nothing.
      {{"tolva", "nosuch", ""}, {}},
      {{"tolva", "dispatcher", "run", "--", "--st"}, {}},
  };
  for (const Case& c : cases) {
    // Compares the order as well as the content, so the lists above follow the order in which the
    // script offers its candidates.
    EXPECT_EQ(bashComplete(c.words), c.want) << shown(c.words);
  }
}

TEST(BashCompletion, FileFlagsCompleteFileNames) {
  // The two files created here start with different letters, so each prefix used below leaves
  // exactly one candidate.
  std::string dir = makeTempDir("tolva-complete");
  RemoveOnExit cleanup{dir};
  ::tolva::testing::writeFile(dir + "/wakeup.log", "");
  ::tolva::testing::writeFile(dir + "/state.json", "");
  // The candidate keeps the directory part that was typed, since it replaces the whole word.
  EXPECT_EQ(bashComplete({"tolva", "agent", "wakeup", "--log-file", dir + "/wak"}),
            std::vector<std::string>{dir + "/wakeup.log"});
  EXPECT_EQ(bashComplete({"tolva", "dispatcher", "run", "--state-file", dir + "/st"}),
            std::vector<std::string>{dir + "/state.json"});
  // File completion goes by name alone: the state file is offered for --secret-file just as it is
  // for --state-file.
  EXPECT_EQ(bashComplete({"tolva", "relay", "serve", "--secret-file", dir + "/st"}),
            std::vector<std::string>{dir + "/state.json"});
}

// "command -v" is built into the shell and is no program of its own, so it has to run through sh.
// The second "sh" fills $0 and the program name arrives as $1.
bool onPath(const std::string& program) {
  ChildOptions opts;
  opts.program = "sh";
  opts.args = {"-c", "command -v \"$1\"", "sh", program};
  return runChild(opts, std::chrono::seconds(10)).exitCode == 0;
}

TEST(FishCompletion, CommandsFlagsAndValues) {
  // A missing shell skips the test and does not fail it, so the suite can pass on machines without
  // fish.
  if (!onPath("fish")) GTEST_SKIP() << "fish is not installed";
  struct Case {
    // Fish takes the command line as one string. The space at the end matters: "--events " asks
    // for the values of the flag, as the word under the cursor is a new, empty one.
    std::string line;
    std::vector<std::string> want;  // candidates, descriptions cut off
  } cases[] = {
      {"tolva di", {"dispatcher"}},
      {"tolva dispatcher r", {"run"}},
      {"tolva dispatcher run --st", {"--state-file"}},
      {"tolva agent wakeup --repo dispatcher --ev", {"--events"}},
      {"tolva agent wakeup --events ", kEventTypes},
      {"tolva agent wakeup --events dispatch,a", {"dispatch,action_run"}},
      {"tolva agent opened-pr --slot tolva-slot-7", {"tolva-slot-7"}},
      {"tolva nosuch ", {}},
  };
  for (const Case& c : cases) {
    ChildOptions opts;
    opts.program = "fish";
    // --no-config keeps the user's own fish setup out of the result. With "; and" the completion
    // runs only if the file was sourced, so a broken script gives a failing exit code. Unlike
    // bash, fish has no $0 slot after -c, so the first extra word is $argv[1].
    opts.args = {"--no-config", "-c", "source $argv[1]; and complete -C $argv[2]",
                 kCompletions + "/tolva.fish", c.line};
    ChildResult r = runChild(opts, std::chrono::seconds(20));
    EXPECT_EQ(r.exitCode, 0) << c.line << r.err;
    std::vector<std::string> got;
    // Fish separates a candidate from its description with a tab. On a line without one, find
    // gives npos and substr keeps the whole line.
    for (const std::string& l : lines(r.out)) got.push_back(l.substr(0, l.find('\t')));
    // Sorting both sides leaves the order of fish's candidates out of the test.
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.line;
  }
}

TEST(ZshCompletion, ParsesWhereZshIsInstalled) {
  if (!onPath("zsh")) GTEST_SKIP() << "zsh is not installed";
  ChildOptions opts;
  opts.program = "zsh";
  // With -n zsh reads the script without executing it, so this checks the syntax and not the
  // candidates.
  opts.args = {"-n", kCompletions + "/_tolva"};
  ChildResult r = runChild(opts, std::chrono::seconds(20));
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
}  // namespace tolva

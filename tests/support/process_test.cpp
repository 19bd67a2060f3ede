/*
 * Runs real child programs through PosixProcessRunner and compares the exit status, signal,
 * captured text and error messages with exact values. Tests whose child must start go mostly
 * through runOk; those that need the Result itself, or must put something back before they check,
 * call the runner directly. Several tests change state that belongs to the whole process, such as
 * the SIGPIPE action, descriptors 1 and 2, PATH or the current directory, and restore it after the
 * call, so they must not run beside other tests in the same process.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/tolva_process.h"

namespace tolva {
namespace {

using namespace ::tolva::testing;

// Only a run that gives no result counts as a failure here; a nonzero exit or death by signal is
// still a result. The failure is non-fatal and a default ProcessResult comes back, so the caller's
// checks never read an empty Result.
ProcessResult runOk(const ProcessSpec& command) {
  PosixProcessRunner runner;
  Result<ProcessResult> r = runner.run(command);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : ProcessResult{};
}

TEST(ProcessRunner, ArgumentsArePassedWithoutAShell) {
  // printf reuses its format for each argument, so every piece ends in "|" and shows where one
  // argument stopped. A shell would have split, expanded or unquoted these.
  ProcessResult r = runOk({{"printf", "%s|", "a b", "$HOME", "*", "'q'"}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "a b|$HOME|*|'q'|");
  EXPECT_EQ(r.err, "");
}

TEST(ProcessRunner, CapturesBothStreamsAndTheExitStatus) {
  ProcessResult r = runOk({{"sh", "-c", "echo out; echo err >&2; exit 3"}});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(succeeded(r));
  EXPECT_EQ(exitErrorText(r), "exit status 3");
}

TEST(ProcessRunner, LargeInputAndOutputDoNotDeadlock) {
  // cat echoes several pipe buffers' worth while its input is still being fed,
  // and the same amount goes to stderr at the end.
  std::string input;
  // This comes to 2,288,890 bytes. tee copies each block it reads to both streams, so a runner
  // that wrote all the input first, or drained one stream before the other, would block for good.
  for (int i = 0; i < 200000; ++i) input += "line " + std::to_string(i) + "\n";
  ProcessResult r = runOk({{"sh", "-c", "tee /dev/stderr"}, input});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.size(), input.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of text.
  EXPECT_TRUE(r.out == input);
  EXPECT_TRUE(r.err == input);
}

TEST(ProcessRunner, BinaryInputRoundTrips) {
  // The explicit length is needed: without it the string would end at the NUL and hold only "a".
  std::string input("a\0b\xff\n", 5);
  ProcessResult r = runOk({{"cat"}, input});
  EXPECT_EQ(r.out, input);
}

TEST(ProcessRunner, EmptyInputIsEndOfFileAtOnce) {
  // wc prints its count only at end of file, so a standard input left open would hang this test.
  ProcessResult r = runOk({{"wc", "-c"}});
  EXPECT_EQ(r.exitCode, 0);
  // Some versions of wc pad the count with blanks. The first non-blank must be the first '0',
  // which holds for "0" and "     0" but not for "10".
  EXPECT_EQ(r.out.find_first_not_of(" "), r.out.find('0'));
}

TEST(ProcessRunner, ChildThatIgnoresItsInputIsNotAnError) {
  // The child exits without reading: writing the rest must not end this process.
  struct sigaction old {};
  // The default action ends the process on a write to a pipe without a reader. Setting it here
  // means the runner has to cope by itself, whatever action the test program started with.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  // 4 MiB is more than a pipe holds by default, so input is still left to write when the child
  // exits.
  std::string input(4 << 20, 'x');
  ProcessResult r = runOk({{"sh", "-c", "exit 0"}, input});
  EXPECT_EQ(r.exitCode, 0);
  // A SIGPIPE that was merely blocked during the write would stay pending and strike once
  // unblocked, so none may be left behind.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(ProcessRunner, UncapturedStreamsAreInherited) {
  // This process's standard output and error point at files for the call.
  std::string dir = makeTempDir("tolva-proc");
  int outFile = ::open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int errFile = ::open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(outFile, 0);
  ASSERT_GE(errFile, 0);
  // Text still buffered by stdio would otherwise be flushed into the files after the switch.
  fflush(stdout);
  fflush(stderr);
  int savedOut = ::dup(1), savedErr = ::dup(2);
  ::dup2(outFile, 1);
  ::dup2(errFile, 2);
  PosixProcessRunner runner;
  // The two flags choose capture of standard output and standard error, in that order.
  ProcessSpec both{{"sh", "-c", "echo visible; echo shown >&2"}, "", false, false};
  ProcessSpec errOnly{{"sh", "-c", "echo kept; echo passed >&2"}, "", true, false};
  // Both children write through the same open file and share its offset, so "passed" lands after
  // "shown" although the file is not opened for appending.
  Result<ProcessResult> a = runner.run(both);
  Result<ProcessResult> b = runner.run(errOnly);
  ::dup2(savedOut, 1);
  ::dup2(savedErr, 2);
  ::close(savedOut);
  ::close(savedErr);
  ::close(outFile);
  ::close(errFile);
  // The checks wait until descriptors 1 and 2 are back, so that failure messages reach the real
  // output and an early return leaves nothing redirected.
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->out, "");
  EXPECT_EQ(a->err, "");
  EXPECT_EQ(b->out, "kept\n");
  EXPECT_EQ(b->err, "");
  EXPECT_EQ(readFile(dir + "/out"), "visible\n");
  EXPECT_EQ(readFile(dir + "/err"), "shown\npassed\n");
}

TEST(ProcessRunner, WorkingDirectory) {
  std::string dir = makeTempDir("tolva-proc");
  ProcessSpec command{{"pwd"}};
  command.workingDirectory = dir;
  ProcessResult r = runOk(command);
  EXPECT_EQ(r.out, dir + "\n");
}

TEST(ProcessRunner, ChildSeesDefaultSignalDispositions) {
  // Even when this process ignores SIGPIPE, the child's writes to a closed pipe
  // end it as usual.
  struct sigaction old {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across exec, and a shell cannot reset one that was ignored
  // when it started. Unless the runner restores the default in the child, the kill does nothing
  // and "survived" is printed.
  sigaction(SIGPIPE, &ign, &old);
  ProcessResult r = runOk({{"sh", "-c", "kill -PIPE $$; echo survived"}});
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(r.termSignal, SIGPIPE);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(exitErrorText(r), "signal: broken pipe");
}

TEST(ProcessRunner, StartFailuresNameTheStepAndTheReason) {
  std::string dir = makeTempDir("tolva-proc");
  writeFile(dir + "/notexec", "#!/bin/sh\n");
  PosixProcessRunner runner;
  // The prefix of each message tells the step: "exec" for the lookup of a bare name or an empty
  // command, "fork/exec" for a name with a slash, "chdir" for the working directory.
  struct Case {
    ProcessSpec command;
    std::string message;
  } cases[] = {
      {{{"tolva-no-such-program-xyz"}}, "exec: \"tolva-no-such-program-xyz\": executable file not found in $PATH"},
      {{{dir + "/missing"}}, "fork/exec " + dir + "/missing: no such file or directory"},
      {{{dir + "/notexec"}}, "fork/exec " + dir + "/notexec: permission denied"},
      {{{"true"}, "", true, true, dir + "/nodir"}, "chdir " + dir + "/nodir: no such file or directory"},
      {{{}}, "exec: no command"},
  };
  for (const Case& c : cases) {
    Result<ProcessResult> r = runner.run(c.command);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ProcessRunner, BareNamesAreLookedUpOnPath) {
  std::string dir = makeTempDir("tolva-proc");
  writeFile(dir + "/tolva-local-tool", "#!/bin/sh\necho \"local $1\"\n");
  chmod((dir + "/tolva-local-tool").c_str(), 0755);
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  std::string savedPath = getenv("PATH");
  PosixProcessRunner runner;

  // The lookup must pass a missing directory and an empty entry before it reaches the tool.
  setenv("PATH", ("/nonexistent::" + dir + ":/usr/bin:/bin").c_str(), 1);
  Result<ProcessResult> found = runner.run({{"tolva-local-tool", "x"}});
  // Found only through a relative entry (the empty one is "."): refused.
  setenv("PATH", "", 1);
  ProcessSpec inDir{{"tolva-local-tool"}};
  char* cwd = getcwd(nullptr, 0);
  // The tool is now executable in the current directory, so the lookup does find it and must
  // answer with the refusal, not with "not found".
  ASSERT_EQ(chdir(dir.c_str()), 0);
  Result<ProcessResult> relative = runner.run(inDir);
  ASSERT_EQ(chdir(cwd), 0);
  free(cwd);
  setenv("PATH", savedPath.c_str(), 1);

  // Checked only now, with PATH and the directory restored, since a failed ASSERT leaves the test
  // at once.
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->out, "local x\n");
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().message(),
            "exec: \"tolva-local-tool\": cannot run executable found relative to current directory");
}

TEST(ExitErrorText, SignalsAndExitCodes) {
  // An exit code of 128 stays an exit status and is not read as a signal; a signal without a known
  // name, such as 77, is given by number.
  struct Case {
    ProcessResult r;
    std::string text;
  } cases[] = {
      {{1}, "exit status 1"},
      {{128}, "exit status 128"},
      {{-1, SIGKILL}, "signal: killed"},
      {{-1, SIGTERM}, "signal: terminated"},
      {{-1, SIGINT}, "signal: interrupt"},
      {{-1, SIGSEGV, true}, "signal: segmentation fault (core dumped)"},
      {{-1, 77}, "signal: signal 77"},
  };
  for (const Case& c : cases) EXPECT_EQ(exitErrorText(c.r), c.text);
}

TEST(ProcessRunner, KilledChildReportsItsSignal) {
  ProcessResult r = runOk({{"sh", "-c", "kill -TERM $$"}});
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(exitErrorText(r), "signal: terminated");
}

}  // namespace
}  // namespace tolva

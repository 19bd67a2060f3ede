// Runs build/tolva (or another program) as a child process for integration
// tests: arguments, environment additions and removals, working directory,
// standard input. runChild captures both outputs through pipes; a
// BackgroundChild writes them to files that the test can read while it runs.
// Children are stopped by their PID only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolva::testing {

struct ChildOptions {
  std::vector<std::string> args;             // after the program name
  std::map<std::string, std::string> env;    // added to / overriding the environment
  std::vector<std::string> unsetEnv;         // removed from the environment
  std::optional<std::string> cwd;
  std::string stdinText;                     // written to standard input, then closed
  std::string program = TOLVA_BINARY;        // a path, or a name looked up on PATH
  // The child's configuration directory ($XDG_CONFIG_HOME given in `env`,
  // else $HOME/.config for a HOME given there, else a directory of this test
  // process's own, passed as XDG_CONFIG_HOME) gets the test secret
  // (fakes/signed_post.h) unless it holds one already. False: nothing is
  // written there.
  bool plantTestSecret = true;
};

struct ChildResult {
  int exitCode = -1;  // -1: killed by a signal or timed out
  bool timedOut = false;
  std::string out;
  std::string err;
  // The last line of standard error (without its newline).
  std::string lastErrLine() const;
};

// Runs to completion (killed with SIGKILL after `timeout`).
ChildResult runChild(const ChildOptions& opts,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A long-running child (dispatcher, listener). Stopped and reaped by its PID
// in the destructor if still running.
class BackgroundChild {
 public:
  explicit BackgroundChild(const ChildOptions& opts);
  ~BackgroundChild();
  BackgroundChild(const BackgroundChild&) = delete;
  BackgroundChild& operator=(const BackgroundChild&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;  // what it has written so far
  std::string err() const;
  // Wait until standard error (standard output) contains `text`; false after
  // the time-out, or once the child has ended without writing it.
  bool waitForErr(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool waitForOut(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void signal(int sig);  // to the child's PID, while it has not been reaped
  // Waits for the exit; returns the exit code (-1 on signal or time-out, after SIGKILL).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  bool running();  // reaps it when it has ended

 private:
  pid_t pid_ = -1;
  std::string dir_;  // holds the "out" and "err" files, removed by the destructor
  std::optional<int> exitCode_;
};

// A fresh temporary directory under /tmp (removed by the caller or left there).
std::string makeTempDir(const std::string& prefix = "tolva-test");
// Removes a directory tree (a test's temporary directory) when it goes out
// of scope; errors are ignored.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit();
};
// The whole file, or "" when it cannot be read.
std::string readFile(const std::string& path);
// Creates missing parent directories; replaces the file.
void writeFile(const std::string& path, const std::string& content);
// A free loopback TCP port (bound and released), for a child to listen on.
// It lies below the system's own port range, so that nothing which binds
// port 0 or connects out can take it before the child binds it.
uint16_t freePort();
// A loopback TCP port where connections are refused for as long as this
// process lives: it stays bound and never listens, so no test running beside
// this one can take it (a released port from freePort can be).
uint16_t refusingPort();

}  // namespace tolva::testing

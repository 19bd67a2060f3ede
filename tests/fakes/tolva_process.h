// Runs build/tolva (or another program) as a child process for integration
// tests: arguments, environment additions, working directory; standard output
// and standard error go to files that the test can read while it runs.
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
  std::string program = TOLVA_BINARY;
};

struct ChildResult {
  int exitCode = -1;  // -1: killed by a signal or timed out
  std::string out;
  std::string err;
  // The last line of standard error (without its newline).
  std::string lastErrLine() const;
};

// Runs to completion (killed after `timeout`).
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
  // Waits until standard error (or output) contains `text`.
  bool waitForErr(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool waitForOut(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void signal(int sig);
  // Waits for the exit; returns the exit code (-1 on signal or time-out, after SIGKILL).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  bool running();

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::optional<int> exitCode_;
};

// A fresh temporary directory (removed by the caller or left in /tmp).
std::string makeTempDir(const std::string& prefix = "tolva-test");
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
// A free loopback TCP port (bound and released).
uint16_t freePort();

}  // namespace tolva::testing

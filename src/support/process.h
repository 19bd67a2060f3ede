// Runs a program found on PATH with an argument vector (no shell), feeding its
// standard input and capturing or passing through its output.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/error.h"

namespace tolva {

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH (unless it holds a "/")
  std::string input;              // fed to standard input, then closed (empty: /dev/null)
  bool captureStdout = true;      // else inherited
  bool captureStderr = true;      // else inherited (passed through)
  std::optional<std::string> workingDirectory;
};

struct ProcessResult {
  int exitCode = 0;    // -1 when killed by a signal
  int termSignal = 0;  // the signal that ended it, or 0
  bool coreDumped = false;
  std::string out;     // captured standard output ("" when inherited)
  std::string err;     // captured standard error ("" when inherited)
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Fails only when the program cannot be started, with these texts:
  //   exec: "kubectl": executable file not found in $PATH
  //   fork/exec /usr/bin/x: permission denied
  //   chdir /no/such/dir: no such file or directory
  // A non-zero exit is a result, not an error. Input is written while the
  // outputs are read, so a child that writes much before reading all its input
  // cannot deadlock the call.
  virtual Result<ProcessResult> run(const ProcessSpec& command) = 0;
};

class PosixProcessRunner : public ProcessRunner {
 public:
  Result<ProcessResult> run(const ProcessSpec& command) override;
};

// The text for a child that did not succeed: "exit status 1", or
// "signal: killed" / "signal: terminated" (with " (core dumped)" when so).
// Captured standard error is not part of the text.
std::string exitErrorText(const ProcessResult& r);

inline bool succeeded(const ProcessResult& r) { return r.exitCode == 0 && r.termSignal == 0; }

}  // namespace tolva

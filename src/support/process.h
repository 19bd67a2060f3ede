// Runs a program found on PATH with an argument vector (no shell), feeding its
// standard input and capturing or passing through its output.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/error.h"

namespace tolva {

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  std::string input;              // fed to standard input, then closed
  bool captureStdout = true;      // else inherited
  bool captureStderr = true;      // else inherited (passed through)
  std::optional<std::string> workingDirectory;
};

struct ProcessResult {
  int exitCode = 0;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Fails only when the program cannot be started ("exec: \"kubectl\": executable
  // file not found in $PATH"); a non-zero exit is a result.
  virtual Result<ProcessResult> run(const ProcessSpec& spec) = 0;
};

class PosixProcessRunner : public ProcessRunner {
 public:
  Result<ProcessResult> run(const ProcessSpec& spec) override;
};

// Go's exec error text for a finished child: "exit status 1", or
// "exit status 1: <captured stderr trimmed>" when stderr was captured and non-empty.
std::string exitErrorText(const ProcessResult& r);

}  // namespace tolva

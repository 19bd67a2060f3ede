// In-process doubles for running commands without a process: a World over
// string streams with a settable environment and working directory, HTTP
// clients that answer from canned replies, and process runners that start
// nothing. Every double records what it was asked.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/world.h"
#include "support/http_client.h"
#include "support/process.h"

namespace tolva::testing {

// The result of a program that exited with `code` after writing `out` and `err`.
ProcessResult exited(int code, std::string out = "", std::string err = "");

// Answers each request from the reply registered for its exact URL (404 when
// none); records every request.
class RoutedHttpClient : public HttpClient {
 public:
  void reply(const std::string& url, int status, std::string body);
  void failOn(const std::string& url, std::string message);

  Result<HttpResponse> send(const HttpRequest& request) override;

  std::vector<std::string> urls() const;

  std::vector<HttpRequest> sent;

 private:
  std::map<std::string, Result<HttpResponse>> routes_;
};

// Answers requests in order from a script (an error once it has run out);
// records what it was sent. verify() at the end of a test fails it when a
// scripted answer was never asked for: a request the test expected the code
// to make was not made.
class ScriptedHttpClient : public HttpClient {
 public:
  void reply(int status, std::string body);
  void failNext(std::string message);

  Result<HttpResponse> send(const HttpRequest& request) override;

  // A test failure naming each scripted answer that no request took.
  void verify() const;

  std::vector<HttpRequest> sent;

 private:
  std::deque<Result<HttpResponse>> script_;
};

// Runs a handler chosen by argv[0]; a program without one cannot be started.
class RoutedProcessRunner : public ProcessRunner {
 public:
  using Handler = std::function<ProcessResult(const ProcessSpec&)>;
  std::map<std::string, Handler> programs;
  std::vector<ProcessSpec> runs;

  Result<ProcessResult> run(const ProcessSpec& command) override;
};

// Returns one scripted result for every run; records the specs.
class ScriptedProcessRunner : public ProcessRunner {
 public:
  Result<ProcessResult> next = ProcessResult{};
  std::vector<ProcessSpec> runs;

  Result<ProcessResult> run(const ProcessSpec& command) override;
  // From now on every run exits with `code`, `out` and `err`.
  void exits(int code, std::string out, std::string err = "");
};

// A World that answers only environment lookups, from `env`; all else is
// left unset.
World worldWithEnv(std::map<std::string, std::string> env);

// A World over string streams: the environment is `env`, the working
// directory `cwd` (or the error `cwdError` when that is set), the LAN address
// `lanAddress`, the clock reads the zero time. The HTTP client, process runner and logger are left unset
// for the owner to point at its doubles.
struct FakeWorld {
  std::ostringstream out, err;
  std::istringstream in;
  std::map<std::string, std::string> env;
  std::string cwd = "/";
  std::optional<std::string> cwdError;
  std::string lanAddress = "127.0.0.1";
  World world;

  FakeWorld();
  FakeWorld(const FakeWorld&) = delete;
  FakeWorld& operator=(const FakeWorld&) = delete;

  // Replaces standard input with `text`.
  void setStdin(const std::string& text);
};

// A FakeWorld whose HTTP client and process runner are the doubles `Http` and
// `Processes`, reachable as `http` and `processes`.
template <class Http, class Processes>
struct FakeWorldWith : FakeWorld {
  Http http;
  Processes processes;

  FakeWorldWith() {
    world.http = &http;
    world.processes = &processes;
  }
};

}  // namespace tolva::testing

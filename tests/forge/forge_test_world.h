// In-process doubles for the forge commands: a scripted HTTP client, a scripted
// process runner and a World over string streams.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "shell/world.h"
#include "support/http_client.h"
#include "support/process.h"

namespace tolva::forge::testing {

// Answers requests in order from a script; records what it was sent.
class ScriptedHttpClient : public HttpClient {
 public:
  void reply(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    script_.push_back(std::move(r));
  }
  void failNext(std::string message) {
    script_.push_back(std::unexpected(Error(std::move(message))));
  }

  Result<HttpResponse> send(const HttpRequest& request) override {
    sent.push_back(request);
    if (script_.empty()) return std::unexpected(Error("no scripted reply for " + request.url));
    auto next = std::move(script_.front());
    script_.pop_front();
    return next;
  }

  std::vector<HttpRequest> sent;

 private:
  std::deque<Result<HttpResponse>> script_;
};

// Returns one scripted result for every run; records the specs.
class ScriptedProcessRunner : public ProcessRunner {
 public:
  Result<ProcessResult> next = ProcessResult{};
  std::vector<ProcessSpec> runs;

  Result<ProcessResult> run(const ProcessSpec& spec) override {
    runs.push_back(spec);
    return next;
  }
  void exits(int code, std::string out, std::string err = "") {
    ProcessResult r;
    r.exitCode = code;
    r.out = std::move(out);
    r.err = std::move(err);
    next = std::move(r);
  }
};

struct TestWorld {
  std::ostringstream out, err;
  std::istringstream in;
  std::map<std::string, std::string> env{{"FORGEJO_TOKEN", "tok-123"}};
  std::string cwd = "/home/dev/work/tolva";
  ScriptedHttpClient http;
  ScriptedProcessRunner processes;
  World world;

  TestWorld() {
    world.out = &out;
    world.err = &err;
    world.in = &in;
    world.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    world.cwd = [this]() -> Result<std::string> { return cwd; };
    world.now = [] { return TimePoint(); };
    world.http = &http;
    world.processes = &processes;
    processes.exits(0, "git@forge.example:origin-owner/origin-repo.git\n");
  }
  TestWorld(const TestWorld&) = delete;
  TestWorld& operator=(const TestWorld&) = delete;

  void setStdin(const std::string& text) {
    in.str(text);
    in.clear();
  }
};

}  // namespace tolva::forge::testing

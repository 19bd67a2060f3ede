// In-process doubles for the CI commands: an HTTP client answering by exact URL,
// a process runner answering by program name, and a World over string streams.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "shell/world.h"
#include "support/http_client.h"
#include "support/process.h"

namespace tolva::ci::testing {

inline constexpr const char* kHost = "forge.test";
inline constexpr const char* kApi = "https://forge.test/api/v1/";

// Answers each request from the reply registered for its exact URL (404 when
// none); records every request.
class RoutedHttpClient : public HttpClient {
 public:
  void reply(const std::string& url, int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    routes_[url] = std::move(r);
  }
  void failOn(const std::string& url, std::string message) {
    routes_[url] = std::unexpected(Error(std::move(message)));
  }

  Result<HttpResponse> send(const HttpRequest& request) override {
    sent.push_back(request);
    auto it = routes_.find(request.url);
    if (it == routes_.end()) return HttpResponse{404, {}, "no route for " + request.url};
    return it->second;
  }

  std::vector<std::string> urls() const {
    std::vector<std::string> u;
    for (const auto& r : sent) u.push_back(r.url);
    return u;
  }

  std::vector<HttpRequest> sent;

 private:
  std::map<std::string, Result<HttpResponse>> routes_;
};

// Runs a handler chosen by argv[0]; a program without one cannot be started.
class FakeProcessRunner : public ProcessRunner {
 public:
  using Handler = std::function<ProcessResult(const ProcessSpec&)>;
  std::map<std::string, Handler> programs;
  std::vector<ProcessSpec> runs;

  Result<ProcessResult> run(const ProcessSpec& spec) override {
    runs.push_back(spec);
    auto it = programs.find(spec.argv.at(0));
    if (it == programs.end()) {
      return std::unexpected(
          Error("exec: \"" + spec.argv[0] + "\": executable file not found in $PATH"));
    }
    return it->second(spec);
  }
};

inline ProcessResult exited(int code, std::string out = "", std::string err = "") {
  ProcessResult r;
  r.exitCode = code;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

struct TestWorld {
  std::ostringstream out, err;
  std::istringstream in;
  std::map<std::string, std::string> env{{"FORGEJO_TOKEN", "tok-ci"}};
  RoutedHttpClient http;
  FakeProcessRunner processes;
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
    world.cwd = []() -> Result<std::string> { return std::string("/nowhere"); };
    world.now = [] { return TimePoint(); };
    world.http = &http;
    world.processes = &processes;
  }
  TestWorld(const TestWorld&) = delete;
  TestWorld& operator=(const TestWorld&) = delete;
};

}  // namespace tolva::ci::testing

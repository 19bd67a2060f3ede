/*
 * Answers code under test from memory: HTTP requests from a table of URLs or a queue of replies,
 * program runs from a handler or a fixed result, the environment and working directory from plain
 * members. Clients and runners record a request before looking for its answer, so a refused one is
 * on record too.
 */
#include "fakes/fake_world.h"

#include <gtest/gtest.h>

namespace tolva::testing {

ProcessResult exited(int code, std::string out, std::string err) {
  ProcessResult r;
  r.exitCode = code;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

// Overwrites whatever was registered for the URL, a failure from failOn() too: the last call wins.
void RoutedHttpClient::reply(const std::string& url, int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  routes_[url] = std::move(r);
}

void RoutedHttpClient::failOn(const std::string& url, std::string message) {
  routes_[url] = std::unexpected(Error(std::move(message)));
}

Result<HttpResponse> RoutedHttpClient::send(const HttpRequest& request) {
  sent.push_back(request);
  auto it = routes_.find(request.url);
  if (it == routes_.end()) return HttpResponse{404, {}, "no route for " + request.url};
  // A copy, so one registered reply serves repeated requests.
  return it->second;
}

std::vector<std::string> RoutedHttpClient::urls() const {
  std::vector<std::string> u;
  for (const auto& r : sent) u.push_back(r.url);
  return u;
}

void ScriptedHttpClient::reply(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  script_.push_back(std::move(r));
}

void ScriptedHttpClient::failNext(std::string message) {
  script_.push_back(std::unexpected(Error(std::move(message))));
}

// send() takes answers off the queue, so what remains is unused. With 2 requests sent and 2
// answers left, it reports answers 3 and 4.
void ScriptedHttpClient::verify() const {
  for (std::size_t i = 0; i < script_.size(); ++i) {
    const Result<HttpResponse>& r = script_[i];
    ADD_FAILURE() << "scripted answer " << sent.size() + i + 1 << " was never requested ("
                  << (r ? "HTTP " + std::to_string(r->status) + " " + r->body : "error: " + r.error().message())
                  << "); requests made: " << sent.size();
  }
}

Result<HttpResponse> ScriptedHttpClient::send(const HttpRequest& request) {
  sent.push_back(request);
  if (script_.empty()) return std::unexpected(Error("no scripted reply for " + request.url));
  auto next = std::move(script_.front());
  script_.pop_front();
  return next;
}

Result<ProcessResult> RoutedProcessRunner::run(const ProcessSpec& command) {
  runs.push_back(command);
  auto it = programs.find(command.argv.at(0));
  if (it == programs.end()) {
    return std::unexpected(
        Error("exec: \"" + command.argv[0] + "\": executable file not found in $PATH"));
  }
  return it->second(command);
}

Result<ProcessResult> ScriptedProcessRunner::run(const ProcessSpec& command) {
  runs.push_back(command);
  return next;
}

void ScriptedProcessRunner::exits(int code, std::string out, std::string err) {
  next = exited(code, std::move(out), std::move(err));
}

// The lambda owns its copy of the map, so the returned World does not depend on the caller's.
World worldWithEnv(std::map<std::string, std::string> env) {
  World w;
  w.getenv = [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return w;
}

// The callbacks read the members through `this` on each call, so a test may change them after
// construction, and a copied object would still answer from the first one.
FakeWorld::FakeWorld() {
  world.out = &out;
  world.err = &err;
  world.in = &in;
  world.getenv = [this](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  world.cwd = [this]() -> Result<std::string> {
    if (cwdError) return fail(*cwdError);
    return cwd;
  };
  world.now = [] { return TimePoint(); };
  world.lanAddress = [this]() -> Result<std::string> { return lanAddress; };
}

void FakeWorld::setStdin(const std::string& text) {
  in.str(text);
  // str() leaves the stream state alone; without clear(), an end-of-file from an earlier read
  // would make the next one fail.
  in.clear();
}

}  // namespace tolva::testing

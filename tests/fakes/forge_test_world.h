// In-process worlds for the forge and CI commands: a World over string streams
// with a token in the environment, a working directory, and doubles for HTTP
// and programs. The CI commands' answers are routed by URL (their requests
// vary with the server); the forge commands' are scripted in order, and their
// git remote names origin-owner/origin-repo.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/fake_world.h"

namespace tolva::testing {

inline constexpr const char* kHost = "forge.test";
inline constexpr const char* kApi = "https://forge.test/api/v1/";

// The URL of an API path, built in one string: GCC 12 warns, wrongly
// (-Warray-bounds), where the temporary of std::string(kApi) + "..." is moved.
inline std::string api(std::string_view path) {
  std::string url(kApi);
  url += path;
  return url;
}

// A command's options with its positional arguments `args`, as the command
// line would give them.
template <class Options>
Options withArgs(Options options, std::vector<std::string> args) {
  options.args = std::move(args);
  return options;
}

template <class Http, class Processes>
struct ForgeCommandWorld : FakeWorldWith<Http, Processes> {
  ForgeCommandWorld(const std::string& token, const std::string& workDir) {
    this->env = {{"FORGEJO_TOKEN", token}};
    this->cwd = workDir;
  }
};

struct CiTestWorld : ForgeCommandWorld<RoutedHttpClient, RoutedProcessRunner> {
  CiTestWorld() : ForgeCommandWorld("tok-ci", "/nowhere") {}
};

struct ForgeTestWorld : ForgeCommandWorld<ScriptedHttpClient, ScriptedProcessRunner> {
  ForgeTestWorld() : ForgeCommandWorld("tok-123", "/home/dev/work/tolva") {
    processes.exits(0, "git@forge.example:origin-owner/origin-repo.git\n");
  }
  // Every scripted answer was asked for by the end of the test.
  ~ForgeTestWorld() { http.verify(); }
};

}  // namespace tolva::testing

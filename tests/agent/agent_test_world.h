// A World over string streams for running agent commands in-process, with a
// settable working directory and the real HTTP client (tests talk to fakes on
// 127.0.0.1 only).
#pragma once

#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "shell/world.h"
#include "support/http_client.h"
#include "support/logger.h"

namespace tolva::agent::testing {

struct TestWorld {
  std::ostringstream out;
  std::ostringstream err;
  std::istringstream in;
  std::map<std::string, std::string> env;
  std::string cwd = "/";
  std::optional<std::string> cwdError;  // when set, the working directory is unknown
  CurlHttpClient http;
  std::ostringstream logLines;
  Logger logger{[this](std::string_view line) { logLines << line; }, [] { return TimePoint(); }};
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
    world.cwd = [this]() -> Result<std::string> {
      if (cwdError) return fail(*cwdError);
      return cwd;
    };
    world.now = [] { return TimePoint(); };
    world.http = &http;
    world.logger = &logger;
  }
};

}  // namespace tolva::agent::testing

// What a command runs against: its streams, environment, working directory,
// clock, LAN address, HTTP client and child processes. main() builds the real one; tests
// build one over string streams and fakes.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "support/error.h"
#include "support/http_client.h"
#include "support/logger.h"
#include "support/process.h"
#include "support/time_point.h"

namespace tolva {

struct World {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  std::istream* in = nullptr;
  // Environment lookup; nullopt when unset.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // The working directory (absolute).
  std::function<Result<std::string>()> cwd;
  std::function<TimePoint()> now;
  // The machine's IPv4 address on the local network, for the callback URLs
  // that the services register.
  std::function<Result<std::string>()> lanAddress;
  HttpClient* http = nullptr;
  ProcessRunner* processes = nullptr;
  Logger* logger = nullptr;

  std::string env(const std::string& name) const {
    auto v = getenv(name);
    return v ? *v : std::string();
  }
};

// The process's real world (std streams, ::getenv, getcwd, getifaddrs, curl,
// posix_spawn).
World& realWorld();

}  // namespace tolva

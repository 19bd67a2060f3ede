// A World over string streams for running agent commands in-process, with a
// settable working directory, a logger writing into a string and the real
// HTTP client (tests talk to fakes on 127.0.0.1 only).
#pragma once

#include <sstream>

#include "fakes/fake_world.h"
#include "fakes/signed_post.h"
#include "support/http_client.h"
#include "support/logger.h"

namespace tolva::agent::testing {

struct TestWorld : tolva::testing::FakeWorld {
  CurlHttpClient http;
  std::ostringstream logLines;
  Logger logger{[this](std::string_view line) { logLines << line; }, [] { return TimePoint(); }};

  TestWorld() {
    world.http = &http;
    world.logger = &logger;
    env["XDG_CONFIG_HOME"] = tolva::testing::testConfigHome();
  }
};

}  // namespace tolva::agent::testing

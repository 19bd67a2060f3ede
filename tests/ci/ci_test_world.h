// In-process doubles for the CI commands: an HTTP client answering by exact URL,
// a process runner answering by program name, and a World over string streams.
#pragma once

#include "fakes/fake_world.h"

namespace tolva::ci::testing {

using tolva::testing::exited;
using tolva::testing::RoutedHttpClient;
using tolva::testing::RoutedProcessRunner;

inline constexpr const char* kHost = "forge.test";
inline constexpr const char* kApi = "https://forge.test/api/v1/";

// The URL of an API path, built in one string: GCC 12 warns, wrongly
// (-Warray-bounds), where the temporary of std::string(kApi) + "..." is moved.
inline std::string api(std::string_view path) {
  std::string url(kApi);
  url += path;
  return url;
}

struct TestWorld : tolva::testing::FakeWorldWith<RoutedHttpClient, RoutedProcessRunner> {
  TestWorld() {
    env = {{"FORGEJO_TOKEN", "tok-ci"}};
    cwd = "/nowhere";
  }
};

}  // namespace tolva::ci::testing

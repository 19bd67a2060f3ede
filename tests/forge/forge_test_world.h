// In-process doubles for the forge commands: a scripted HTTP client, a scripted
// process runner and a World over string streams.
#pragma once

#include "fakes/fake_world.h"

namespace tolva::forge::testing {

using tolva::testing::ScriptedHttpClient;
using tolva::testing::ScriptedProcessRunner;

struct TestWorld : tolva::testing::FakeWorldWith<ScriptedHttpClient, ScriptedProcessRunner> {
  TestWorld() {
    env = {{"FORGEJO_TOKEN", "tok-123"}};
    cwd = "/home/dev/work/tolva";
    processes.exits(0, "git@forge.example:origin-owner/origin-repo.git\n");
  }
  // Every scripted answer was asked for by the end of the test.
  ~TestWorld() { http.verify(); }
};

}  // namespace tolva::forge::testing

// `tolva dispatcher run` as a child process: its options with the flags most
// tests give, and the wait until it serves (its "listening on" line, then
// /healthz answering), as for every service (fakes/service_process.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/recording_server.h"
#include "fakes/service_process.h"
#include "fakes/tolva_process.h"
#include "support/http_client.h"

namespace tolva::testing {

// The relay of a dispatcher process that only takes its registration (201)
// and never calls the registered URL.
struct RegisteringRelay : RecordingServer {
  RegisteringRelay() { reply("/register", CannedReply{201, ""}); }
};

// The Forgejo of a dispatcher process that takes every comment it posts
// (201, as comment 1).
struct AcceptingForgejo : RecordingServer {
  AcceptingForgejo() { fallback(CannedReply{201, "{\"id\":1}"}); }
};

struct DispatcherFlags {
  std::string repo = "owner/name";
  std::string relay;       // --relay
  std::string forgejoUrl;  // --forgejo-url
  std::string token = "tok";
  int port = 0;  // as given to --port (an invalid one too)
  std::string stateFile;           // --state-file; empty: nothing persisted
  std::vector<std::string> slots;  // "name=url", one --slot each
  std::vector<std::string> extra;  // further flags, as given
  std::string home;                // HOME, when set
};

// `dispatcher run` with the flags; FORGEJO_TOKEN is removed from the
// environment so that only --forgejo-token counts.
ChildOptions dispatcherRun(const DispatcherFlags& flags);

// The line `dispatcher run` logs once it is about to serve on `port`.
std::string dispatcherListeningLine(int port);

// Waits for the child's listening line, then until `healthy` holds (by
// default: GET /healthz on 127.0.0.1:port answers 200), for a bounded time.
// False when either never happens; the caller reports the child's stderr.
bool waitUntilServing(const BackgroundChild& child, int port, const std::function<bool()>& healthy = {});

// Starts the child and waits until it serves; a test failure (with the
// child's stderr) when it does not. The child is returned either way.
std::unique_ptr<BackgroundChild> startDispatcher(const ChildOptions& options, int port,
                                                 const std::function<bool()>& healthy = {});

// The set-up of tests that run a dispatcher process of their own: a
// temporary directory (its HOME, holding its state file; removed after the
// test), a free port, a relay that takes the registration and a Forgejo
// that takes every comment.
class DispatcherProcessTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The flags for a dispatcher of this set-up with these slots ("name=url").
  DispatcherFlags flags(std::vector<std::string> slots, std::vector<std::string> extra = {}) const;

  std::string dir_;
  int port_ = 0;
  RegisteringRelay relay_;
  AcceptingForgejo forgejo_;
  CurlHttpClient http_;
};

}  // namespace tolva::testing

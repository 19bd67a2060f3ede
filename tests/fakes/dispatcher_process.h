// `tolva dispatcher run` as a child process: its options with the flags most
// tests give, and the wait until it serves (its "listening on" line, then
// /healthz answering), as for every service (fakes/service_process.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/service_process.h"
#include "fakes/tolva_process.h"

namespace tolva::testing {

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

}  // namespace tolva::testing

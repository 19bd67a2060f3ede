// A service of tolva (the dispatcher, a wakeup listener, the relay) as a
// child process, and the wait until it serves: the line it logs once it is
// about to serve, then GET /healthz on 127.0.0.1 answering 200.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/tolva_process.h"

namespace tolva::testing {

// How a started service shows that it serves.
struct ServiceReady {
  std::string line;  // what its standard error comes to hold
  int port = 0;      // whose /healthz then answers; 0: the line is enough
  // Replaces the /healthz check when set (it runs even without a port).
  std::function<bool()> healthy;
};

// `dispatcher run` on `port`: "dispatcher: listening on :PORT".
ServiceReady dispatcherReady(int port);
// `agent wakeup` on `port`: "wakeup listener ready on :PORT" and its newline.
ServiceReady listenerReady(int port);
// `relay serve` listening on `address` (its --listen) and `port`; with port
// 0 (a port the relay picks) only "relay: listening on ADDRESS:" is awaited.
ServiceReady relayReady(const std::string& address = "127.0.0.1", int port = 0);

// `relay serve` on a port it picks, with no state file, no webhook secret
// (--insecure-unsigned, and TOLVA_RELAY_SECRET removed from the environment)
// and open registrations; `flags` come after those.
ChildOptions openRelay(const std::vector<std::string>& flags);

// Waits, for a bounded time, until GET /healthz on 127.0.0.1:`port` answers
// 200 (for a service started some other way than as a BackgroundChild).
bool waitForHealthz(int port);

// Waits, for a bounded time, for the ready line, then until the service is
// healthy. False when either never happens; the caller reports the child's
// standard error.
bool waitUntilServing(const BackgroundChild& child, const ServiceReady& ready);

// Starts the child and waits until it serves; a test failure (with the
// child's standard error) when it does not. The child is returned either way.
std::unique_ptr<BackgroundChild> startService(const ChildOptions& options, const ServiceReady& ready);

}  // namespace tolva::testing

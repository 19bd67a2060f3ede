// How a long-running command runs its HTTP service, the same way for every
// service: bind the port, register, serve until SIGINT or SIGTERM, stop within
// a bound. The service builds its server (routes and all) and its own state
// beforehand, and supplies the steps of its own that go around the sequence;
// the runner writes no line itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "support/error.h"
#include "support/http/server.h"
#include "support/signals.h"

namespace tolva {

struct ServiceSteps {
  // Where the server listens. A port outside 0..65535 is the bind's error
  // "listen tcp: address <port>: invalid port".
  std::string address = "0.0.0.0";
  int64_t port = 0;

  // Made once the port is bound, never before: whatever is registered here
  // can be reached, and nothing is registered for a port that is taken. An
  // error ends the run with that error.
  std::function<Status()> enroll;
  // Lines that follow the registration and come before the ready line.
  std::function<void()> announce;
  // The ready line, written just before serving.
  std::function<void()> ready;
  // When the bind fails: true writes the announcement and the ready line
  // first (the service's log then reads as far as serving), after which the
  // bind's error ends the run; false ends it at once with that error.
  bool reportBindErrorAfterReady = false;

  // In the shutdown task, once the first signal has come and before the
  // server stops: the line that says so, and what must be done while the port
  // is still open (a withdrawal that has to precede the close).
  std::function<void()> onSignal;
  // How the server stops after a signal: at once (close), or gracefully,
  // letting requests in progress finish for at most this long.
  std::optional<std::chrono::milliseconds> gracefulStop;
  // On the run's thread once serving has ended after a signal, while requests
  // in progress may still be finishing.
  std::function<void()> whileStopping;
  // Once the server has stopped, however serving ended (not after a failed
  // bind or registration: serving never began).
  std::function<void()> stopped;
};

// Declared before the service's own objects, so that the signals stay caught
// through their teardown: a second signal then cannot cut the teardown short.
class ServiceRunner {
 public:
  ServiceRunner() = default;
  ServiceRunner(const ServiceRunner&) = delete;
  ServiceRunner& operator=(const ServiceRunner&) = delete;

  // Runs the sequence once on `server`. Stopped by a signal, the run succeeds
  // whatever serving returned; otherwise a failed bind, registration or serve
  // ends it with that error. Until the signal queue is made (after the
  // registration) SIGINT and SIGTERM keep their default effect.
  Status run(HttpServer& server, const ServiceSteps& steps);

 private:
  std::optional<SignalQueue> signals_;
};

}  // namespace tolva

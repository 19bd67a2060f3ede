/*
 * Serves on the calling thread while a second thread waits for a signal. Whichever ends first
 * releases the other: a signal stops the server, which lets serve() return, and serving that ends
 * by itself cancels the wait, so the join cannot hang on it.
 */
#include "support/service_runner.h"

#include <fmt/format.h>

#include <atomic>
#include <thread>

namespace tolva {
namespace {

Status bind(HttpServer& server, const ServiceSteps& steps) {
  if (steps.port < 0 || steps.port > 65535) {
    return fail(fmt::format("listen tcp: address {}: invalid port", steps.port));
  }
  return server.listen(steps.address, static_cast<uint16_t>(steps.port));
}

void call(const std::function<void()>& step) {
  if (step) step();
}

}  // namespace

Status ServiceRunner::run(HttpServer& server, const ServiceSteps& steps) {
  if (Status bound = bind(server, steps); !bound) {
    if (steps.reportBindErrorAfterReady) {
      call(steps.announce);
      call(steps.ready);
    }
    return bound;
  }
  if (steps.enroll) {
    if (Status st = steps.enroll(); !st) return st;
  }
  call(steps.announce);

  signals_.emplace();
  std::atomic<bool> bySignal{false};
  std::thread shutdownTask([&] {
    if (signals_->wait() == 0) return;  // serving ended on its own
    call(steps.onSignal);
    // Set before the server is stopped, so that when serve() returns because of that stop, the
    // run's thread already reads true.
    bySignal = true;
    if (steps.gracefulStop) {
      server.shutdown(*steps.gracefulStop);
    } else {
      server.close();
    }
  });

  call(steps.ready);
  Status served = server.serve();
  if (bySignal) call(steps.whileStopping);
  signals_->cancel();  // a no-op for a task that already had its signal
  shutdownTask.join();
  call(steps.stopped);
  if (bySignal) return ok();
  return served;
}

}  // namespace tolva

/*
 * Builds the ready conditions and the relay's command line, and starts a service and waits for it
 * in two stages. startService launches the child and passes it to waitUntilServing, which looks
 * for the log line first and then polls a health check, by default /healthz.
 */
#include "fakes/service_process.h"

#include <gtest/gtest.h>

#include <chrono>

#include "fakes/polling.h"
#include "support/http_client.h"

namespace tolva::testing {

ServiceReady dispatcherReady(int port) {
  return ServiceReady{.line = "dispatcher: listening on :" + std::to_string(port), .port = port};
}

ServiceReady listenerReady(int port) {
  // The newline closes the port number: without it, waiting for port 80 would also accept a line
  // for 8080.
  return ServiceReady{.line = "wakeup listener ready on :" + std::to_string(port) + "\n", .port = port};
}

ServiceReady relayReady(const std::string& address, int port) {
  return ServiceReady{.line = "relay: listening on " + address + ":" + (port == 0 ? "" : std::to_string(port)),
                      .port = port};
}

ChildOptions openRelay(const std::vector<std::string>& flags) {
  ChildOptions o;
  o.args = {"relay", "serve", "--port", "0", "--state-file", "", "--insecure-unsigned", "--open-registrations"};
  o.args.insert(o.args.end(), flags.begin(), flags.end());
  o.unsetEnv = {"TOLVA_RELAY_SECRET"};
  return o;
}

bool waitForHealthz(int port) {
  CurlHttpClient http;
  return eventually([&] {
    HttpRequest req{"GET", "http://127.0.0.1:" + std::to_string(port) + "/healthz", {}, "",
                    std::chrono::milliseconds(1000)};
    Result<HttpResponse> r = http.send(req);
    // A failed send counts as "not yet", as the port may still be closed.
    return r && r->status == 200;
  });
}

bool waitUntilServing(const BackgroundChild& child, const ServiceReady& ready) {
  // Also returns early when the child has ended without writing the line.
  if (!child.waitForErr(ready.line)) return false;
  if (ready.healthy) return eventually(ready.healthy);
  return ready.port == 0 || waitForHealthz(ready.port);
}

std::unique_ptr<BackgroundChild> startService(const ChildOptions& options, const ServiceReady& ready) {
  auto child = std::make_unique<BackgroundChild>(options);
  EXPECT_TRUE(waitUntilServing(*child, ready)) << "the service did not serve (" << ready.line
                                               << "): " << child->err();
  return child;
}

}  // namespace tolva::testing

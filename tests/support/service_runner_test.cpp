/*
 * Drives ServiceRunner with real sockets and a real SIGTERM and checks the order in which it calls
 * the steps a service gives it. RecordedSteps builds a ServiceSteps whose callbacks append to one
 * list; a test adjusts fields or replaces a callback, runs the service, then compares the list and
 * the returned Status. One test goes from the bind to a signalled stop, the others end early at a
 * failed bind or a failed enroll.
 */
#include "support/service_runner.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/loopback_socket.h"
#include "fakes/recording_server.h"
#include "fakes/tolva_process.h"
#include "support/http_client.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;

// The steps a service supplies, each writing its name into one list.
class RecordedSteps {
 public:
  // The lock lets steps be added from whichever thread a callback runs on.
  void add(std::string step) {
    std::lock_guard<std::mutex> lock(mu_);
    steps_.push_back(std::move(step));
  }
  // Returns a copy made under the lock, so the caller can compare it without holding anything.
  std::vector<std::string> list() {
    std::lock_guard<std::mutex> lock(mu_);
    return steps_;
  }
  // The callbacks keep a pointer to this object, so it must outlive the run that uses them.
  ServiceSteps steps(int64_t port) {
    ServiceSteps s;
    s.address = "127.0.0.1";
    s.port = port;
    // Connecting succeeds only if the port is already listening, so the recorded text itself
    // proves whether the bind came before the registration.
    s.enroll = [this, port]() -> Status {
      const int fd = testing::connectToLoopback(static_cast<int>(port));
      add(fd >= 0 ? "enroll (bound)" : "enroll (not bound)");
      if (fd >= 0) ::close(fd);
      return ok();
    };
    s.announce = [this] { add("announce"); };
    s.ready = [this] { add("ready"); };
    s.onSignal = [this] { add("signal"); };
    s.whileStopping = [this] { add("while stopping"); };
    s.stopped = [this] { add("stopped"); };
    return s;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> steps_;
};

Result<HttpResponse> get(uint16_t port, const std::string& path) {
  CurlHttpClient http;
  return http.send(HttpRequest{"GET", "http://127.0.0.1:" + std::to_string(port) + path, {}, "", 5s});
}

// A signal stops the service the way it asks, the steps come in the order of
// the sequence, and the signals stay caught until the runner goes.
TEST(ServiceRunner, RunsFromBindToTheStopThatTheServiceAsks) {
  struct Case {
    std::string name;
    std::optional<std::chrono::milliseconds> gracefulStop;
    bool requestInProgressAnswered;
  };
  const Case cases[] = {
      {"graceful stop lets a request in progress finish", 5s, true},
      {"close cuts a request in progress", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = testing::freePort();
    std::atomic<bool> handling{false};
    // The flag is set before the sleep, so a signal sent on seeing it arrives with about 300 ms of
    // the request still to go, well within the 5 s of the graceful case.
    HttpServer server({Route{.path = "/slow", .handler = [&](ServerRequest&) {
                               handling = true;
                               std::this_thread::sleep_for(300ms);
                               return ServerResponse::empty(200);
                             }}});
    RecordedSteps recorded;
    ServiceSteps steps = recorded.steps(port);
    steps.gracefulStop = c.gracefulStop;
    std::future<Result<HttpResponse>> inProgress;
    std::thread signaller;
    // A copy of the recording callback, taken before the field is replaced; calling steps.ready
    // from the new one would call itself without end.
    const auto ready = steps.ready;
    steps.ready = [&] {
      ready();
      // The request and the signal come from a thread of their own so that ready returns and the
      // run can go on.
      signaller = std::thread([&] {
        // The future has to be kept: the destructor of a discarded one would wait for the answer,
        // and the signal would come with no request in progress.
        inProgress = std::async(std::launch::async, [port] { return get(port, "/slow"); });
        // Waits at most 500 times 10 ms, about 5 s, then signals anyway so the run still ends; the
        // later check of handling reports a request that never arrived.
        for (int i = 0; i < 500 && !handling; ++i) std::this_thread::sleep_for(10ms);
        ::kill(::getpid(), SIGTERM);
      });
    };

    // Named, so that it lives to the end of the loop body: the SIGTERM raised there would
    // otherwise meet the default action and end the test program.
    ServiceRunner runner;
    Status st = runner.run(server, steps);
    // Joining first makes the assignment to inProgress complete and visible before it is read
    // below.
    signaller.join();
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_TRUE(handling);
    EXPECT_EQ(recorded.list(), (std::vector<std::string>{"enroll (bound)", "announce", "ready", "signal",
                                                         "while stopping", "stopped"}));
    Result<HttpResponse> answer = inProgress.get();
    EXPECT_EQ(answer.has_value() && answer->status == 200, c.requestInProgressAnswered);
    ::raise(SIGTERM);  // the service's teardown goes on: the queue swallows it
  }
}

// Nothing is registered for a port the service cannot have; a service whose
// log reads as far as the ready line still gets that far before the error.
TEST(ServiceRunner, FailedBindEndsTheRunBeforeTheRegistration) {
  // Holds its port for the whole test, so each bind to that port fails.
  testing::RecordingServer occupant(0, "127.0.0.1");
  const std::string taken = std::to_string(occupant.port());
  struct Case {
    // Wide enough to carry impossible ports unchanged; in 16 bits, 70000 would turn into 4464, a
    // valid port.
    int64_t port;
    bool reportAfterReady;
    std::vector<std::string> steps;
    std::string error;
  };
  const Case cases[] = {
      {occupant.port(), false, {}, "listen tcp 127.0.0.1:" + taken + ": bind: address already in use"},
      {occupant.port(), true, {"announce", "ready"},
       "listen tcp 127.0.0.1:" + taken + ": bind: address already in use"},
      {70000, true, {"announce", "ready"}, "listen tcp: address 70000: invalid port"},
      {-1, false, {}, "listen tcp: address -1: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error + (c.reportAfterReady ? " after the ready line" : " at once"));
    HttpServer server;
    RecordedSteps recorded;
    ServiceSteps steps = recorded.steps(c.port);
    steps.reportBindErrorAfterReady = c.reportAfterReady;
    Status st = ServiceRunner().run(server, steps);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    // No case lists "enroll", and none lists "stopped": a failed bind runs neither, even when
    // announce and ready still come first.
    EXPECT_EQ(recorded.list(), c.steps);
  }
}

TEST(ServiceRunner, FailedRegistrationEndsTheRunWithItsError) {
  // The port is free, so the bind succeeds and the only failure is the one from enroll.
  const uint16_t port = testing::freePort();
  HttpServer server;
  RecordedSteps recorded;
  ServiceSteps steps = recorded.steps(port);
  steps.enroll = [&]() -> Status {
    recorded.add("enroll");
    return fail("registering with relay: relay returned HTTP 500: down");
  };
  Status st = ServiceRunner().run(server, steps);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "registering with relay: relay returned HTTP 500: down");
  // The bare list shows that nothing after enroll ran, neither announce and ready nor the stopping
  // steps.
  EXPECT_EQ(recorded.list(), std::vector<std::string>{"enroll"});
}

}  // namespace
}  // namespace tolva

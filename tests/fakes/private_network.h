// Tests that need addresses besides loopback run inside a private network
// namespace that they make themselves: the outer test re-runs its own test
// binary under `unshare -rn` (a new user and network namespace, where nothing
// can leave), and the inner run builds a veth pair with 10.77.0.x addresses.
// The inner tests' suites are named *InNamespace: tests/CMakeLists.txt leaves
// them out of CTest's list, as they run only through their outer test.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fakes/tolva_process.h"
#include "support/http_client.h"

namespace tolva::testing {

// True in the inner run.
bool insidePrivateNetwork();

// Why a private network cannot be made on this machine, or "" when it can.
std::string privateNetworkUnavailable();

// Re-runs this test binary under `unshare -rn`, running only the tests that
// match `gtestFilter`, and returns how that went.
ChildResult runInPrivateNetwork(const std::string& gtestFilter,
                                std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The whole of an outer test: skipped in the inner run, and where no private
// network can be made here; otherwise the tests matching `gtestFilter` run
// in one (runInPrivateNetwork), and that run must end with exit code 0 and
// `passing` tests passed. `inner`, when given, gets what the run printed.
void expectPassesInPrivateNetwork(const std::string& gtestFilter,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(60), int passing = 1,
                                  ChildResult* inner = nullptr);

// Inner run: brings lo up and makes the pair veth0 (10.77.0.1/24) and veth1,
// then gives veth1 each of `peerAddresses` (e.g. "10.77.0.2"). Every address is
// local to the namespace, so a client socket bound to one of them reaches a
// server on 10.77.0.1 with that address as its peer. Fails the test on error.
void setUpPrivateNetwork(const std::vector<std::string>& peerAddresses);

// Inner run: brings lo up and nothing else, so that the namespace has no
// address besides loopback (no LAN address to be found).
void setUpLoopbackOnly();

// A TCP connection from the local address `source` to `host`:`port`, or -1.
// The caller closes it.
int connectFrom(const std::string& source, const std::string& host, uint16_t port);

struct SourcedReply {
  int status = -1;  // -1: no HTTP answer (connection refused, cut, time-out)
  std::string text;  // the whole answer as received
};

// One HTTP/1.1 request (Connection: close) from a socket bound to the local
// address `source`, to `host`:`port`; waits at most 5 seconds.
// `extra` headers are sent as given.
SourcedReply requestFrom(const std::string& source, const std::string& host, uint16_t port,
                     const std::string& method, const std::string& path, const std::string& body = "",
                     const HeaderList& extra = {});

}  // namespace tolva::testing

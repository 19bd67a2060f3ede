// What one /claude comment costs in tolva beyond the requests it must make.
//
// Starts `tolva dispatcher run` with one slot against a fake slot listener, a
// fake relay and a fake Forgejo, all on 127.0.0.1 and all in this process. A
// dispatched comment makes three requests (the slot's identity check, the
// dispatch, the acknowledgement on the forge); the request that carries the
// comment is answered once they are done. The bench times that round trip
// and, against the same fakes, the same three requests sent by a bare
// keep-alive client over raw sockets: the difference is tolva's own cost.
// With --https the fake Forgejo speaks TLS: it then reports how many
// handshakes the acknowledgements cost, and the first round against the tenth.
//
//   build/bench/dispatch_bench [--tolva PATH] [--rounds 300] [--https]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bare_connection.h"
#include "fakes/signed_post.h"
#include "fakes/recording_server.h"
#include "fakes/tolva_process.h"
#include "support/http_client.h"

using namespace std::chrono;
using tolva::bench::BareConnection;
using tolva::bench::cpuMs;
using tolva::bench::percentile;
using tolva::testing::CannedReply;

namespace {

std::string claudeEvent(int issue) {
  return "{\"event\":\"issue_comment\",\"repo\":\"owner/name\",\"issue\":" + std::to_string(issue) +
         ",\"title\":\"Bench issue\",\"user\":\"bench\",\"comment\":\"/claude fix it\"}";
}

}  // namespace

int main(int argc, char** argv) {
  std::string tolvaPath = TOLVA_BINARY;
  int rounds = 300;
  bool https = false;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--https") {
      https = true;
    } else if (flag == "--tolva" && i + 1 < argc) {
      tolvaPath = argv[++i];
    } else if (flag == "--rounds" && i + 1 < argc) {
      rounds = std::max(10, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: dispatch_bench [--tolva PATH] [--rounds N] [--https]\n");
      return 2;
    }
  }
  const std::string dir = tolva::testing::makeTempDir("tolva-dispatch-bench");
  tolva::testing::RemoveOnExit cleanup{dir};

  std::optional<tolva::testing::TestCertificates> certs;
  if (https) {
    certs = tolva::testing::makeTestCertificates(dir);
    if (certs->caFile.empty()) return 1;
  }
  tolva::testing::RecordingServer relay, slot;
  std::unique_ptr<tolva::testing::RecordingServer> forge =
      certs ? std::make_unique<tolva::testing::RecordingServer>(*certs)
            : std::make_unique<tolva::testing::RecordingServer>();
  relay.reply("/register", CannedReply{201, ""});
  slot.reply("/healthz", CannedReply{200, "{\"slot\":\"slot-1\"}"});
  slot.reply("/wakeup", CannedReply{200, ""});
  forge->fallback(CannedReply{201, "{\"id\":1}"});

  const uint16_t port = tolva::testing::freePort();
  tolva::testing::ChildOptions o;
  o.program = tolvaPath;
  o.args = {"dispatcher", "run", "--repo", "owner/name", "--relay", relay.baseUrl(), "--forgejo-url",
            forge->baseUrl(), "--forgejo-token", "tok", "--port", std::to_string(port), "--state-file", "",
            "--slot", "slot-1=" + slot.baseUrl()};
  o.unsetEnv = {"FORGEJO_TOKEN", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                "ALL_PROXY", "SSL_CERT_DIR"};
  o.env["HOME"] = dir;
  if (certs) o.env["SSL_CERT_FILE"] = certs->caFile;
  tolva::testing::BackgroundChild child(o);
  if (!child.waitForErr("dispatcher: listening on :" + std::to_string(port))) {
    std::fprintf(stderr, "dispatcher did not start:\n%s\n", child.err().c_str());
    return 1;
  }

  BareConnection intake(port);
  if (!intake.ok()) return 1;
  // The floor: the same three requests from a bare client to the same fakes.
  // And the same three through tolva's own HTTP client (libcurl with its
  // pooled connections), from this process: what the client library costs
  // apart from the dispatcher's work and its thread hand-offs. The three are
  // timed in turn within each round, so that a busy moment of the machine
  // falls on all of them alike.
  BareConnection toSlot(slot.port()), toForge(forge->port());
  if (!toSlot.ok() || !toForge.ok()) return 1;
  tolva::CurlHttpClient client;
  const std::string slotUrl = slot.baseUrl(), forgeUrl = forge->baseUrl();
  std::vector<double> tolvaMs, floorMs, clientMs;
  double cpu = 0;
  size_t acknowledgements = 0;
  for (int i = 1; i <= rounds; ++i) {
    // Signed as the relay and the agents sign them; the signing is the
    // client's work, done before the clock starts.
    const std::string event = claudeEvent(i);
    const tolva::HeaderList signature = tolva::testing::dispatcherSignature(port, "POST", "/wakeup", event);
    const std::string report = "{\"slot\":\"slot-1\",\"round\":" + std::to_string(i) + "}";
    const tolva::HeaderList reportSignature = tolva::testing::dispatcherSignature(port, "POST", "/slot/free", report);
    const double cpuBefore = cpuMs(child.pid());
    const auto t0 = steady_clock::now();
    const int status = intake.exchange("POST", "/wakeup", event, signature);
    const double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
    cpu += cpuMs(child.pid()) - cpuBefore;
    acknowledgements += forge->requests().size();
    forge->clear();
    if (status != 200 || acknowledgements != static_cast<size_t>(i)) {
      std::fprintf(stderr, "round %d: status %d, %zu acknowledgements\n%s\n", i, status, acknowledgements,
                   child.err().c_str());
      return 1;
    }
    tolvaMs.push_back(ms);
    if (intake.exchange("POST", "/slot/free", report, reportSignature) != 200) {
      std::fprintf(stderr, "round %d: freeing the slot failed\n", i);
      return 1;
    }
    if (https) continue;

    auto t1 = steady_clock::now();
    bool good = toSlot.exchange("GET", "/healthz", "") == 200 &&
                toSlot.exchange("POST", "/wakeup", "{\"event\":\"dispatch\",\"message\":\"m\"}") == 200 &&
                toForge.exchange("POST", "/api/v1/repos/owner/name/issues/1/comments", "{\"body\":\"b\"}") == 201;
    if (!good) return 1;
    floorMs.push_back(duration<double, std::milli>(steady_clock::now() - t1).count());

    t1 = steady_clock::now();
    auto a = client.send({"GET", slotUrl + "/healthz", {}, "", 5000ms});
    auto b = client.send({"POST", slotUrl + "/wakeup", {{"Content-Type", "application/json"}},
                          "{\"event\":\"dispatch\",\"message\":\"m\"}", 5000ms});
    auto c = client.send({"POST", forgeUrl + "/api/v1/repos/owner/name/issues/1/comments",
                          {{"Content-Type", "application/json"}}, "{\"body\":\"b\"}", 5000ms});
    if (!a || !b || !c || c->status != 201) return 1;
    clientMs.push_back(duration<double, std::milli>(steady_clock::now() - t1).count());
    forge->clear();
    slot.clear();
  }
  const double cpuPerRound = cpu / rounds;
  const size_t handshakes = forge->tlsHandshakes();
  child.signal(SIGTERM);
  child.wait();

  if (https) {
    std::printf("https_acks=%d handshakes=%zu first_ms=%.3f tenth_ms=%.3f p50_ms=%.3f\n", rounds, handshakes,
                tolvaMs[0], tolvaMs[9], percentile(tolvaMs, 0.5));
    return 0;
  }
  const double tolvaP50 = percentile(tolvaMs, 0.5), floorP50 = percentile(floorMs, 0.5);
  std::printf(
      "rounds=%d tolva_p50_ms=%.3f floor_p50_ms=%.3f overhead_p50_ms=%.3f tolva_p90_ms=%.3f cpu_ms=%.3f "
      "client_p50_ms=%.3f\n",
      rounds, tolvaP50, floorP50, tolvaP50 - floorP50, percentile(tolvaMs, 0.9), cpuPerRound, percentile(clientMs, 0.5));
  return 0;
}

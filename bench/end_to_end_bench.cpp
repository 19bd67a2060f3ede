// From Forgejo's webhook in to the agent's WAKEUP line, through the real
// relay, dispatcher and wakeup listener, durable as they are, beside its floor
// measured in the same run.
//
// Each round sends one signed "/claude" comment webhook to `tolva relay serve`
// (its spool on disk: the webhook is answered once the delivery is written
// and flushed), which delivers it to `tolva dispatcher run`, which checks the
// free slot's identity and hands it the dispatch, which `tolva agent wakeup`
// writes as a WAKEUP line to its log file. The time is taken from the send to
// the moment the line is in the file (inotify). Then, untimed, the dispatcher
// finishes (its state saved, the acknowledgement posted to the fake forge)
// and the slot is reported free.
//
// The floor, in the same round: what the road cannot do without, one durable
// save (write, fsync and rename of a small file) and four loopback exchanges
// (webhook in, relay to dispatcher, identity check, dispatch) with nginx
// answering `return 200`, over kept connections from a bare client.
//
// The dispatcher registers its LAN address with the relay, which calls it: run
// it inside a private network namespace (bench/end_to_end does).
//
//   build/bench/end_to_end_bench --nginx-port N [--tolva PATH] [--rounds 300]
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bare_connection.h"
#include "fakes/forgejo_webhooks.h"
#include "fakes/recording_server.h"
#include "fakes/signed_post.h"
#include "fakes/tolva_process.h"
#include "relay/webhook_signature.h"

using namespace std::chrono;
using tolva::bench::BareConnection;
using tolva::bench::percentile;
using tolva::testing::CannedReply;

namespace {

constexpr const char* kSecret = "bench-webhook-secret";
constexpr const char* kRepo = "bench/repo";

// Forgejo's headers for a signed issue_comment delivery.
tolva::HeaderList webhookHeaders(const std::string& body, int round) {
  const std::string sig = tolva::relay::webhookSignature(kSecret, body);
  const std::string id = "bench-" + std::to_string(round);
  return {{"X-Forgejo-Delivery", id},  {"X-Forgejo-Event", "issue_comment"}, {"X-Forgejo-Event-Type", "issue_comment"},
          {"X-Forgejo-Signature", sig}, {"X-Gitea-Delivery", id},          {"X-Gitea-Event", "issue_comment"},
          {"X-Gitea-Signature", sig}};
}

// One durable save of a small file: write, fsync, rename.
bool durableSave(const std::string& dir, const std::string& text) {
  const std::string tmp = dir + "/floor.tmp", path = dir + "/floor.json";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool good = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  return good && ::rename(tmp.c_str(), path.c_str()) == 0;
}

// Waits until the file has grown past `size` and ends a line; its new size.
size_t waitForLine(int inotifyFd, const std::string& path, size_t size) {
  for (;;) {
    std::error_code ec;
    const auto now = std::filesystem::file_size(path, ec);
    if (!ec && now > size) {
      std::FILE* f = std::fopen(path.c_str(), "r");
      if (f) {
        std::fseek(f, -1, SEEK_END);
        const int last = std::fgetc(f);
        std::fclose(f);
        if (last == '\n') return now;
      }
    }
    pollfd p{inotifyFd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return 0;
    char buf[4096];
    (void)::read(inotifyFd, buf, sizeof buf);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string tolvaPath = TOLVA_BINARY;
  int rounds = 300;
  uint16_t nginxPort = 0;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--tolva" && i + 1 < argc) {
      tolvaPath = argv[++i];
    } else if (flag == "--rounds" && i + 1 < argc) {
      rounds = std::max(10, std::atoi(argv[++i]));
    } else if (flag == "--nginx-port" && i + 1 < argc) {
      nginxPort = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: end_to_end_bench --nginx-port N [--tolva PATH] [--rounds N]\n");
      return 2;
    }
  }
  if (nginxPort == 0) {
    std::fprintf(stderr, "end_to_end_bench: --nginx-port is required (the floor's server)\n");
    return 2;
  }
  const std::string dir = tolva::testing::makeTempDir("tolva-end-to-end-bench");
  tolva::testing::RemoveOnExit cleanup{dir};
  std::filesystem::create_directories(dir + "/tolva-slot-1");
  std::filesystem::create_directories(dir + "/config");
  // The services' workstation secret is the tests' one: the slot's report
  // below is signed with it, as the agent signs its own.
  tolva::testing::plantTestSecret(dir + "/config");

  tolva::testing::RecordingServer forge;
  forge.reply("GET", "/api/v1/repos/bench/repo/issues/comments", CannedReply{200, "[]"});
  forge.fallback(CannedReply{201, "{\"id\":1}"});

  const std::vector<std::string> noProxy = {"FORGEJO_TOKEN", "http_proxy", "HTTP_PROXY", "https_proxy",
                                            "HTTPS_PROXY",   "all_proxy",  "ALL_PROXY"};
  const std::map<std::string, std::string> env = {{"HOME", dir}, {"XDG_CONFIG_HOME", dir + "/config"},
                                                  {"TOLVA_RELAY_SECRET", kSecret}};
  const uint16_t relayPort = tolva::testing::freePort();
  const uint16_t dispatcherPort = tolva::testing::freePort();
  const std::string relayUrl = "http://127.0.0.1:" + std::to_string(relayPort);

  auto child = [&](std::vector<std::string> args, std::string cwd = "") {
    tolva::testing::ChildOptions o;
    o.program = tolvaPath;
    o.args = std::move(args);
    o.unsetEnv = noProxy;
    o.env = env;
    if (!cwd.empty()) o.cwd = cwd;
    return std::make_unique<tolva::testing::BackgroundChild>(o);
  };
  std::vector<std::string> relayArgs = {"relay", "serve", "--port", std::to_string(relayPort), "--state-file",
                                        dir + "/relay.json"};
  {
    // A relay that takes registrations only with a token is told not to here.
    tolva::testing::ChildOptions help;
    help.program = tolvaPath;
    help.args = {"relay", "serve", "--help"};
    if (tolva::testing::runChild(help).out.find("--open-registrations") != std::string::npos) {
      relayArgs.push_back("--open-registrations");
    }
  }
  auto relay = child(relayArgs);
  if (!relay->waitForErr("relay: listening on")) {
    std::fprintf(stderr, "relay did not start:\n%s\n", relay->err().c_str());
    return 1;
  }
  const std::string log = dir + "/wakeup.log";
  // Registered for an issue that never comes: the relay sends it nothing of
  // its own, only the dispatcher does.
  auto listener = child({"agent", "wakeup", "--issue", "999999", "--repo", kRepo, "--relay", relayUrl, "--log-file",
                         log},
                        dir + "/tolva-slot-1");
  if (!listener->waitForErr("wakeup listener ready on :19999")) {
    std::fprintf(stderr, "listener did not start:\n%s\n", listener->err().c_str());
    return 1;
  }
  auto dispatcher = child({"dispatcher", "run", "--repo", kRepo, "--relay", relayUrl, "--port",
                           std::to_string(dispatcherPort), "--slot", "tolva-slot-1=http://127.0.0.1:19999",
                           "--forgejo-url", forge.baseUrl(), "--forgejo-token", "tok", "--state-file",
                           dir + "/state.json"},
                          dir);
  if (!dispatcher->waitForErr("dispatcher: listening on :" + std::to_string(dispatcherPort))) {
    std::fprintf(stderr, "dispatcher did not start:\n%s\n", dispatcher->err().c_str());
    return 1;
  }

  const int inotifyFd = ::inotify_init1(IN_CLOEXEC);
  tolva::testing::writeFile(log, "");
  if (inotifyFd < 0 || ::inotify_add_watch(inotifyFd, log.c_str(), IN_MODIFY) < 0) {
    std::perror("end_to_end_bench: inotify");
    return 1;
  }

  BareConnection toRelay(relayPort), toDispatcher(dispatcherPort);
  std::vector<std::unique_ptr<BareConnection>> floorConnections;
  for (int i = 0; i < 4; ++i) floorConnections.push_back(std::make_unique<BareConnection>(nginxPort));
  bool connected = toRelay.ok() && toDispatcher.ok();
  for (const auto& c : floorConnections) connected = connected && c->ok();
  if (!connected) {
    std::fprintf(stderr, "end_to_end_bench: cannot connect to the relay, the dispatcher or nginx\n");
    return 1;
  }
  const std::string smallState(400, 'x');

  std::vector<double> roadMs, floorMs;
  size_t logSize = 0;
  for (int i = 1; i <= rounds; ++i) {
    tolva::testing::ForgejoDelivery d =
        tolva::testing::commentCreated(kRepo, i, "Bench issue", "bench", "/claude fix it");
    const tolva::HeaderList headers = webhookHeaders(d.body, i);
    const auto t0 = steady_clock::now();
    if (toRelay.exchange("POST", "/forgejo", d.body, headers) != 200) {
      std::fprintf(stderr, "round %d: the relay refused the webhook\n%s\n", i, relay->err().c_str());
      return 1;
    }
    const size_t grown = waitForLine(inotifyFd, log, logSize);
    const double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
    if (grown == 0) {
      std::fprintf(stderr, "round %d: no WAKEUP line\n%s\n%s\n", i, dispatcher->err().c_str(), relay->err().c_str());
      return 1;
    }
    logSize = grown;
    roadMs.push_back(ms);
    // Untimed: the dispatcher finishes (acknowledgement posted), the slot
    // reports itself free.
    if (!forge.waitFor("/api/v1/repos/bench/repo/issues/" + std::to_string(i) + "/comments", 1)) {
      std::fprintf(stderr, "round %d: no acknowledgement\n", i);
      return 1;
    }
    const std::string freeBody = "{\"slot\":\"tolva-slot-1\"}";
    const tolva::HeaderList freeHeaders = tolva::testing::signatureHeaders(
        tolva::testing::kTestSecret, "POST", "http://127.0.0.1:" + std::to_string(dispatcherPort) + "/slot/free",
        freeBody);
    if (toDispatcher.exchange("POST", "/slot/free", freeBody, freeHeaders) != 200) {
      std::fprintf(stderr, "round %d: the slot could not be reported free\n%s\n", i, dispatcher->err().c_str());
      return 1;
    }
    forge.clear();

    const auto t1 = steady_clock::now();
    bool good = durableSave(dir, smallState);
    for (auto& c : floorConnections) good = good && c->exchange("POST", "/", "{\"event\":\"e\"}") == 200;
    if (!good) {
      std::fprintf(stderr, "round %d: the floor's save or nginx failed\n", i);
      return 1;
    }
    floorMs.push_back(duration<double, std::milli>(steady_clock::now() - t1).count());
  }
  for (auto* c : {dispatcher.get(), listener.get(), relay.get()}) {
    c->signal(SIGTERM);
    c->wait();
  }
  const double roadP50 = percentile(roadMs, 0.5), floorP50 = percentile(floorMs, 0.5);
  std::printf("rounds=%d road_p50_ms=%.3f floor_p50_ms=%.3f over_floor_p50_ms=%.3f road_p90_ms=%.3f "
              "floor_p90_ms=%.3f\n",
              rounds, roadP50, floorP50, roadP50 - floorP50, percentile(roadMs, 0.9), percentile(floorMs, 0.9));
  return 0;
}

// `agent wakeup`: the slot's wakeup listener, from start-up to the slot-free
// notification at exit.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <ostream>

#include "agent/agent_options.h"
#include "agent/event_filter.h"
#include "agent/log_file.h"
#include "agent/slot_identity.h"
#include "agent/slot_reports.h"
#include "cli/port_flag.h"
#include "agent/wakeup_service.h"
#include "agent/wakeup_writer.h"
#include "build_settings.h"
#include "clients/forgejo_token.h"
#include "clients/relay_client.h"
#include "clients/workstation_secret.h"
#include "metrics/registry.h"
#include "support/http/browser_guard.h"
#include "support/http/signed_admission.h"
#include "support/http_server.h"
#include "support/network.h"
#include "support/quote.h"
#include "support/repo_name.h"
#include "support/service_runner.h"

namespace tolva::agent {
namespace {

constexpr std::chrono::seconds kGracefulStop{5};

// Progress and warning lines on standard error, whole lines under one lock:
// handlers and the shutdown task write from their own threads.
class ErrorLines {
 public:
  explicit ErrorLines(std::ostream& err) : err_(err) {}
  void print(std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    err_ << line << std::flush;
  }

 private:
  std::ostream& err_;
  std::mutex mu_;
};

}  // namespace

Status runWakeup(const WakeupOptions& opts, World& world) {
  const RelayFlags& relay = opts.relayFlags;
  if (relay.issue == 0 && relay.branch.empty() && !relay.all) {
    return fail("one of --issue, --branch, or --all is required");
  }
  if (Status st = checkRepoName(relay.repo); !st) return st;
  if (opts.portGiven) {
    if (Status st = checkPortFlag(opts.port); !st) return st;
  }
  Result<PeerFilter> peers = PeerFilter::parse(opts.allowFrom);
  if (!peers) return fail(peers.error());
  for (const std::string& host : opts.allowHosts) {
    if (Status st = BrowserGuard::checkHostFlag(host); !st) return st;
  }

  // Identity from the worktree path, unless both were given; a failed
  // derivation silently keeps the flag values.
  std::string slot = opts.slot;
  int64_t port = opts.port;
  if (!(opts.slotGiven && opts.portGiven)) {
    if (Result<SlotInfo> info = currentSlotInfo(world)) {
      if (!opts.slotGiven) slot = info->name;
      if (!opts.portGiven) port = info->port;
    }
  }

  // Declared first: its signal queue outlives everything below (see ServiceRunner).
  ServiceRunner runner;
  ErrorLines err(*world.err);

  std::string logPath = opts.logFile;
  if (!opts.logFileGiven && !slot.empty()) logPath = fmt::format("/tmp/wakeup-{}.log", slot);
  std::optional<LogFile> log;  // closed on every way out
  if (!logPath.empty()) {
    Result<LogFile> opened = LogFile::open(logPath);
    if (!opened) {
      return fail(Error::wrapped(
          fmt::format("opening log file {}: {}", logPath, opened.error().message()), opened.error()));
    }
    log.emplace(std::move(*opened));
    err.print(fmt::format("logging to {}\n", logPath));
  }
  // WAKEUP lines go to the log file when there is one, else to standard output.
  const int outFd = log ? log->fd() : STDOUT_FILENO;

  std::string wakeupUrl = relay.url;
  if (wakeupUrl.empty()) {
    Result<std::string> ip = world.lanAddress();
    if (!ip) return failWrap("auto-detecting LAN IP", ip.error());
    wakeupUrl = fmt::format("http://{}:{}/wakeup", *ip, port);
  }

  // Messages are taken only when signed: the relay's with the key of this
  // registration, the dispatcher's with the workstation secret.
  Result<std::string> secret = loadWorkstationSecret(world);
  if (!secret) return fail(secret.error());
  // The relay checks with the Forgejo token that this user may read the
  // repository; without one the registration goes without it.
  std::string token;
  if (Result<std::string> resolved = resolveToken(world, settings::kDefaultForgejoHost)) {
    token = *resolved;
  } else {
    err.print(fmt::format("no Forgejo token for {} (set FORGEJO_TOKEN or configure tea): registering without one\n",
                          settings::kDefaultForgejoHost));
  }

  const std::string endpoint = relay.relay + "/register";
  const AgentRegistration registration{.repo = relay.repo,
                                       .issue = relay.issue,
                                       .branch = relay.branch,
                                       .url = wakeupUrl,
                                       .key = registrationKey(*secret, wakeupUrl),
                                       .token = token};

  EventFilter filter;
  if (!opts.events.empty()) filter = EventFilter::parse(opts.events);

  // The log file, and standard output when it is a regular file, is the
  // session's record: a line waits for room rather than be lost. Standard
  // output that is a pipe or a terminal may stop being read; its lines beyond
  // the queue's bound are dropped and counted. The writer is drained when the
  // run ends, after the server (declared below) has finished its handlers.
  struct stat outStat {};
  const bool durable = log || (::fstat(outFd, &outStat) == 0 && S_ISREG(outStat.st_mode));
  WakeupWriter writer(outFd, log ? logPath : "standard output",
                      durable ? WakeupWriter::WhenFull::kWait : WakeupWriter::WhenFull::kDrop,
                      [&err](std::string_view line) { err.print(line); }, {}, log && log->endsMidLine());
  WakeupService service(
      slot, filter,
      [&writer](std::string& line, bool mayWait) {
        if (!mayWait) return writer.tryWrite(std::move(line));
        writer.write(std::move(line));
        return true;
      },
      [&err](std::string_view line) { err.print(line); });
  metrics::Registry registry;  // GET /metrics: the replies by route and status; outlives the server
  if (opts.insecureAcceptUnsigned) {
    err.print("warning: --insecure-accept-unsigned: messages to /wakeup without a signature are written to the "
              "log; anyone who can reach this port can then give the session orders\n");
  }
  SignatureVerifier verifier;  // outlives the server
  std::vector<Route> routes = service.routes();
  for (Route& route : routes) {
    if (route.path != "/wakeup") continue;
    route.admit = requireSignature(SignedAdmission{
        .keys = {registration.key, *secret},
        .acceptUnsigned = opts.insecureAcceptUnsigned,
        .verifier = &verifier,
        .refused = [&err](const std::string& peer, const std::string& path, std::string_view reason) {
          err.print(fmt::format("warning: refused request for {} from {}: {}\n", quote(path), peer, reason));
        }});
  }
  HttpServer server;
  server.routes(std::move(routes));
  registry.serve(server);
  registry.countAnswers(server);
  server.logTo([&err](const std::string& line) { err.print(line + "\n"); });
  server.allowPeers(*peers, [&err](const std::string& peer, const std::string& path) {
    err.print(fmt::format("warning: refused request for {} from {} (not in --allow-from)\n", quote(path),
                          peer));
  });
  server.guardDoor(BrowserGuard(opts.allowHosts).doorCheck(),
                   [&err](const std::string& peer, const std::string& path, const std::string& reason) {
                     err.print(fmt::format("warning: refused request for {} from {}: {}\n", quote(path), peer,
                                           reason));
                   });

  ServiceSteps steps;
  steps.port = port;
  steps.enroll = [&]() -> Status {
    if (Status st = relayCall(*world.http, "POST", endpoint, registration); !st) {
      return failWrap("registering with relay", st.error());
    }
    err.print(fmt::format("registered: relay={} repo={} url={}\n", redactedUrl(relay.relay), relay.repo,
                          redactedUrl(wakeupUrl)));
    return ok();
  };
  steps.announce = [&] {
    if (!opts.events.empty()) err.print(fmt::format("event filter: {}\n", filter.describe()));
  };
  steps.ready = [&] { err.print(fmt::format("wakeup listener ready on :{}\n", port)); };
  steps.reportBindErrorAfterReady = true;
  steps.onSignal = [&] { err.print("shutting down...\n"); };
  steps.gracefulStop = kGracefulStop;
  // The graceful stop may still be finishing requests in progress; withdraw
  // and report meanwhile. No handler may still write to the log file when it
  // is closed: the runner waits for the stop, the server for its handlers when
  // it goes, and the writer then drains its queue.
  steps.whileStopping = [&] {
    if (Status st = relayCall(*world.http, "DELETE", endpoint, registration, kDeregisterTimeout); !st) {
      err.print(fmt::format("warning: deregister failed: {}\n", st.error().message()));
    } else {
      err.print("deregistered\n");
    }
    if (!slot.empty() && !opts.dispatcherUrl.empty()) {
      if (Status st = notifyDispatcherDone(*world.http, opts.dispatcherUrl, slot, *secret); !st) {
        err.print(fmt::format("warning: dispatcher notify failed: {}\n", st.error().message()));
      } else {
        err.print(fmt::format("notified dispatcher: slot={} free\n", slot));
      }
    }
  };
  return runner.run(server, steps);
}

}  // namespace tolva::agent

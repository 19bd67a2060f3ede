// `relay serve`: start-up, serving, and the stop on SIGINT/SIGTERM.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <thread>

#include "metrics/registry.h"
#include "relay/registration_store.h"
#include "relay/relay_options.h"
#include "relay/relay_service.h"
#include "support/file_path.h"
#include "support/http_server.h"
#include "support/quote.h"
#include "support/signals.h"
#include "support/system_error.h"

namespace tolva::relay {
namespace {

constexpr std::chrono::seconds kGracefulStop{5};
constexpr std::size_t kMaxSecretBytes = 4096;

// Creates the state file's directory (0700) and its missing parents.
Status makeStateDirectory(const std::string& path) {
  // Recurses upwards until it meets a directory that exists, then creates the missing ones on the
  // way back down. For /a/b/c/relay.json with only /a present, /a/b is made first and /a/b/c
  // second.
  const std::string dir = pathDir(path);
  if (dir == "." || dir == "/") return ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return ok();
  if (Status parent = makeStateDirectory(dir); !parent) return parent;
  // EEXIST counts as success because another process may create the directory between the stat and
  // this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("creating {}: {}", dir, errnoText(errno)));
  }
  return ok();
}

}  // namespace

// Reads two pause lengths in milliseconds, each from 1 to 3,600,000 (one hour), the first no
// longer than the second. "200,5000" gives 200 and 5000; "5000,200" is refused for its order, and
// "1,2,3" because the text after the first comma, "2,3", is not wholly a number.
Result<std::pair<int64_t, int64_t>> parseRetryTiming(std::string_view text) {
  const std::size_t comma = text.find(',');
  auto number = [](std::string_view t) -> std::optional<int64_t> {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size() || t.empty() || v <= 0 || v > 3'600'000) return std::nullopt;
    return v;
  };
  const auto first = comma == std::string_view::npos ? std::nullopt : number(text.substr(0, comma));
  const auto longest = comma == std::string_view::npos ? std::nullopt : number(text.substr(comma + 1));
  if (!first || !longest || *first > *longest) {
    return fail(fmt::format("invalid --retry-timing-for-tests {}: want FIRST_MS,MAX_MS", quote(text)));
  }
  return std::pair{*first, *longest};
}

Result<std::string> defaultStateFile(const World& world) {
  const std::string xdg = world.env("XDG_STATE_HOME");
  // A relative XDG_STATE_HOME is passed over in favour of HOME, so the state file's place does not
  // depend on the working directory.
  if (!xdg.empty() && xdg.front() == '/') return cleanPath(xdg + "/tolva/relay.json");
  const std::string home = world.env("HOME");
  if (home.empty()) return fail("no state file: HOME is not set (give --state-file)");
  return cleanPath(home + "/.local/state/tolva/relay.json");
}

// The spool sits beside the state file: /x/relay.json gives /x/relay-spool. An empty state path
// gives an empty spool path, which runServe() takes as memory only.
std::string defaultSpoolFile(const std::string& stateFile) {
  if (stateFile.empty()) return "";
  return cleanPath(pathDir(stateFile) + "/relay-spool");
}

// A secret file, when named, decides alone: failing to read it is an error and never falls back to
// the environment. The environment's value is returned untrimmed, and an empty result means no
// secret, which runServe() accepts only with --insecure-unsigned.
Result<std::string> readSecret(const ServeOptions& opts, const World& world) {
  std::string secret;
  if (!opts.secretFile.empty()) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, so that the file type
    // check below gets to refuse it.
    int fd = ::open(opts.secretFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("reading secret file {}: {}", opts.secretFile, errnoText(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return fail(fmt::format("reading secret file {}: not a regular file", opts.secretFile));
    }
    // The one extra byte tells a file of exactly 4096 bytes, which is accepted, from a longer one,
    // which is refused rather than cut.
    char buf[kMaxSecretBytes + 1];
    ssize_t n;
    do {
      n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    // Saved at once, since close() may overwrite errno before the message is built.
    const int err = errno;
    ::close(fd);
    if (n < 0) return fail(fmt::format("reading secret file {}: {}", opts.secretFile, errnoText(err)));
    if (static_cast<std::size_t>(n) > kMaxSecretBytes) {
      return fail(fmt::format("reading secret file {}: longer than {} bytes", opts.secretFile, kMaxSecretBytes));
    }
    secret.assign(buf, static_cast<std::size_t>(n));
    // Only the first line counts, less its trailing blanks: "abc \r\nnote" yields "abc". Leading
    // blanks stay part of the secret.
    secret = secret.substr(0, secret.find('\n'));
    while (!secret.empty() && (secret.back() == '\r' || secret.back() == ' ' || secret.back() == '\t')) {
      secret.pop_back();
    }
    if (secret.empty()) return fail(fmt::format("reading secret file {}: the file is empty", opts.secretFile));
    return secret;
  }
  return world.env("TOLVA_RELAY_SECRET");
}

// Checks peers, port and secret before touching the disk, then loads the saved state, and only
// then listens. The locals are destroyed in reverse order, so the store and the spool, declared
// before the service that is given them, outlive it.
Status runServe(const ServeOptions& opts, World& world) {
  Result<PeerFilter> registrationPeers = PeerFilter::parse(opts.allowFrom);
  if (!registrationPeers) return fail(registrationPeers.error());
  Result<PeerFilter> webhookPeers = PeerFilter::parse(opts.hookAllowFrom);
  if (!webhookPeers) return fail(webhookPeers.error());
  // The range has to be checked here because listen() gets the port cast to 16 bits, where 65536
  // would become 0.
  if (opts.port < 0 || opts.port > 65535) return fail(fmt::format("listen tcp: address {}: invalid port", opts.port));

  Result<std::string> secret = readSecret(opts, world);
  if (!secret) return fail(secret.error());
  if (secret->empty() && !opts.insecureUnsigned) {
    return fail("no webhook secret: give --secret-file or set TOLVA_RELAY_SECRET "
                "(or --insecure-unsigned to accept unsigned deliveries)");
  }

  std::string statePath = opts.stateFile;
  // Tests whether the option was given, not whether it is empty: an explicitly empty path means no
  // state file, and the default must not replace it.
  if (!opts.stateFileGiven) {
    Result<std::string> path = defaultStateFile(world);
    if (!path) return fail(path.error());
    statePath = *path;
  }
  Logger& logger = *world.logger;
  if (!statePath.empty()) {
    if (Status st = makeStateDirectory(statePath); !st) return failWrap("state file", st.error());
  }
  const std::string spoolPath = opts.spoolFileGiven ? opts.spoolFile : defaultSpoolFile(statePath);
  if (!spoolPath.empty()) {
    if (Status st = makeStateDirectory(spoolPath); !st) return failWrap("spool file", st.error());
  }

  if (secret->empty()) {
    logger.print("relay: warning: no webhook secret (--insecure-unsigned): anyone who can reach /forgejo "
                 "can post events that reach every listener");
  }

  RegistrationStore store(statePath, logger);
  const std::size_t loaded = store.load();
  if (!statePath.empty()) logger.print("relay: {} registration(s) from {}", loaded, statePath);

  std::optional<DeliverySpool> spool;
  SpoolContents waiting;
  if (spoolPath.empty()) {
    logger.print("relay: no spool file: accepted deliveries wait in memory only");
  } else {
    // Opening never fails over the disk: what it cannot write now (a full
    // disk) is logged, and appends try again.
    spool.emplace(spoolPath, logger);
    waiting = spool->open();
    logger.print("relay: {} waiting deliveries from {}", waiting.deliveries.size(), spoolPath);
  }

  RelayConfig config;
  if (!opts.retryTimingForTests.empty()) {
    Result<std::pair<int64_t, int64_t>> timing = parseRetryTiming(opts.retryTimingForTests);
    if (!timing) return fail(timing.error());
    config.delivery.firstPause = std::chrono::milliseconds(timing->first);
    config.delivery.longestPause = std::chrono::milliseconds(timing->second);
  }
  config.secret = *secret;
  config.registrationPeers = *registrationPeers;
  config.webhookPeers = *webhookPeers;
  RelayService service(std::move(config), store, *world.http, logger, spool ? &*spool : nullptr);
  // Handed over before the server listens, so the waiting deliveries are back in the service
  // before a new request can come in.
  service.restore(std::move(waiting));

  // GET /metrics: the replies by route and status (the webhook's 200, 401 and
  // 400 among them), the registrations and the events waiting for delivery.
  metrics::Registry registry;  // outlives the server
  prometheus::Gauge& registrations =
      registry.gauges("tolva_relay_registrations", "Listener registrations kept by the relay.").Add({});
  prometheus::Gauge& queued =
      registry.gauges("tolva_relay_queued_events", "Events waiting for delivery, over every target.").Add({});
  HttpServer server;
  server.routes(relayRoutes(service));
  Route metricsRoute = registry.route([&] {
    registrations.Set(static_cast<double>(store.size()));
    queued.Set(static_cast<double>(service.deliverer().queued()));
  });
  // Operators' peers: those that --allow-from lets register.
  metricsRoute.handler = [&service, scrape = std::move(metricsRoute.handler)](ServerRequest& req) {
    if (!service.admitsOperator(req)) return ServerResponse::error(403, "forbidden");
    return scrape(req);
  };
  server.route(std::move(metricsRoute));
  registry.countAnswers(server);
  server.logTo([&logger](const std::string& line) { logger.print("relay: {}", line); });

  // Comes before the thread starts, so that this early return leaves no thread to join. Past that
  // point each path has to reach the join, as destroying a joinable std::thread terminates the
  // process.
  if (Status st = server.listen(opts.listen, static_cast<uint16_t>(opts.port)); !st) return st;

  SignalQueue signals;
  // serve() occupies the calling thread, so a second one waits for the signal and asks the server
  // to stop. A wait() result of 0 ends it without a shutdown.
  std::thread shutdownTask([&] {
    if (signals.wait() == 0) return;
    logger.print("relay: shutting down...");
    server.shutdown(kGracefulStop);
  });
  logger.print("relay: listening on {}:{}", opts.listen, server.port());
  Status served = server.serve();
  // When serve() ends by itself no signal has come, and cancel() releases the waiting thread so
  // that join() can return. After a signal, join() waits for the shutdown call to finish.
  signals.cancel();
  shutdownTask.join();
  // Runs before the result of serve() is looked at, so the service is stopped after a failure too.
  service.stop();
  if (!served) return served;
  logger.print("relay: stopped");
  return ok();
}

}  // namespace tolva::relay

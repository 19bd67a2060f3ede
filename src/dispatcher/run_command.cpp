// `dispatcher run`: start-up, serving and shutdown of the dispatcher service.
#include "dispatcher/dispatcher_options.h"

#include <fmt/format.h>

#include <optional>

#include "cli/port_flag.h"
#include "clients/forgejo_token.h"
#include "clients/relay_client.h"
#include "clients/workstation_secret.h"
#include "dispatcher/catch_up.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/commenter_permission.h"
#include "dispatcher/own_comments.h"
#include "dispatcher/signed_routes.h"
#include "dispatcher/token_login.h"
#include "support/http/browser_guard.h"
#include "support/http_server.h"
#include "support/network.h"
#include "support/quote.h"
#include "support/repo_name.h"
#include "support/service_runner.h"

namespace tolva::dispatcher {

Result<std::string> dispatcherBaseUrl(const std::string& url) {
  auto invalid = [&url] {
    return fail(fmt::format("invalid --url {}: expected an http or https URL with a host", quote(url)));
  };
  std::string_view rest = url;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else {
    return invalid();
  }
  // No white space or control bytes, no query or fragment (the paths are
  // appended to it), no user information (it is logged and handed to slots).
  for (unsigned char c : rest) {
    if (c <= ' ' || c == 0x7f || c == '?' || c == '#' || c == '\\' || c == '@') return invalid();
  }
  const std::string_view host = rest.substr(0, rest.find_first_of(":/"));
  if (host.empty()) return invalid();
  std::string base = url;
  if (base.ends_with('/')) base.pop_back();
  if (base.ends_with('/')) return invalid();
  return base;
}

Status runDispatcher(const RunOptions& opts, World& world) {
  Result<std::vector<SlotConfig>> slotConfigs = parseSlotFlags(opts.slots);
  if (!slotConfigs) return fail(slotConfigs.error());
  if (slotConfigs->empty()) return fail("at least one --slot is required");
  if (Status st = checkRepoName(opts.repo); !st) return st;
  if (Status st = checkPortFlag(opts.port); !st) return st;
  for (const std::string& user : opts.allowUsers) {
    if (user.empty()) return fail("invalid --allow-user \"\": expected a Forgejo login");
  }
  Result<PeerFilter> peers = PeerFilter::parse(opts.allowFrom);
  if (!peers) return fail(peers.error());
  for (const std::string& host : opts.allowHosts) {
    if (Status st = BrowserGuard::checkHostFlag(host); !st) return st;
  }
  std::optional<Permission> required;
  if (!opts.requirePermission.empty()) {
    required = parsePermission(opts.requirePermission);
    if (!required || *required == Permission::kNone || *required == Permission::kOwner) {
      return fail(fmt::format("invalid --require-permission {}: expected read, write or admin",
                              quote(opts.requirePermission)));
    }
  }

  std::string selfUrl;  // from --url, else from the LAN address below
  if (!opts.url.empty()) {
    Result<std::string> given = dispatcherBaseUrl(opts.url);
    if (!given) return fail(given.error());
    selfUrl = *given;
  }
  Result<std::chrono::seconds> catchUpWindow = parseDurationText(opts.catchUpWindow);
  if (!catchUpWindow) return fail(Error::wrap("--catch-up-window", catchUpWindow.error()));
  Result<std::chrono::seconds> catchUpInterval = parseDurationText(opts.catchUpInterval);
  if (!catchUpInterval) return fail(Error::wrap("--catch-up-interval", catchUpInterval.error()));
  if (catchUpInterval->count() < 1) return fail("invalid --catch-up-interval \"0\": expected at least 1s");

  std::string token = opts.forgejoToken;
  if (token.empty()) {
    Result<std::string> resolved = resolveToken(world, tokenHost(opts.forgejoUrl));
    if (!resolved) {
      return fail(Error::wrapped(
          fmt::format("no Forgejo token: {} (set --forgejo-token or FORGEJO_TOKEN, or configure tea)",
                      resolved.error().message()),
          resolved.error()));
    }
    token = *resolved;
  }

  if (selfUrl.empty()) {
    Result<std::string> ip = world.lanAddress();
    if (!ip) {
      return fail(Error::wrapped(
          fmt::format("detecting LAN IP: {} (give --url to set the dispatcher's URL)", ip.error().message()),
          ip.error()));
    }
    selfUrl = fmt::format("http://{}:{}", *ip, opts.port);
  }
  const std::string wakeupUrl = selfUrl + "/wakeup";
  // Local calls are signed with the workstation secret; the relay signs its
  // deliveries with the key derived for this registration.
  Result<std::string> secret = loadWorkstationSecret(world);
  if (!secret) return fail(secret.error());

  Logger& logger = *world.logger;
  HttpClient& http = *world.http;
  // Declared before the service's objects: its signal queue, made once serving
  // is about to start, is kept to the very end, so that a second signal during
  // their teardown is swallowed too.
  ServiceRunner runner;
  HttpCommenter forgejo(opts.forgejoUrl, token, http);
  // Lookups on Forgejo, each made only when first needed: never at start-up.
  const ForgejoClient lookups(opts.forgejoUrl, token, &http, ReplyConvention::kLookup);
  ForgejoTokenLogin tokenLogin(lookups, logger);
  RememberingCommenter commenter(forgejo, tokenLogin);  // so that intake knows its own comments
  ForgejoPermissionSource permissionSource(lookups);
  std::optional<CommenterPermission> permission;
  if (required) permission.emplace(permissionSource, *required);
  HttpSlotClient slotClient(http, *secret);
  metrics::Registry registry;
  metrics::DispatcherMetrics counted(registry);  // outlives the dispatcher and its tasks
  Dispatcher dispatcher(
      DispatcherConfig{.selfUrl = selfUrl, .stateFile = opts.stateFile, .allowUsers = opts.allowUsers, .repo = opts.repo},
      SlotTable(*slotConfigs),
      DispatcherDeps{.commenter = commenter,
                     .slotClient = slotClient,
                     .logger = logger,
                     .now = world.now,
                     .ownComments = &commenter,
                     .permission = permission ? &*permission : nullptr});
  if (Status st = dispatcher.load(); !st) return st;
  dispatcher.startQueueDrain();
  // Declared after the dispatcher, so that its runs end before it goes.
  ForgejoListing listing(lookups);
  std::optional<CatchUp> catchUp;
  if (catchUpWindow->count() > 0) {
    dispatcher.showCatchUp();
    catchUp.emplace(dispatcher, listing, logger, world.now,
                    CatchUpConfig{.repo = opts.repo,
                                  .window = *catchUpWindow,
                                  .interval = std::chrono::duration_cast<std::chrono::milliseconds>(*catchUpInterval)});
    // The mark of a first start is on disk before anything is served.
    catchUp->markFirstStart();
  }

  const AgentRegistration registration{.repo = opts.repo,
                                       .url = wakeupUrl,
                                       .key = registrationKey(*secret, wakeupUrl),
                                       .token = token};
  const std::string registerUrl = opts.relay + "/register";

  // Declared after the dispatcher, so that it is destroyed (and its request
  // tasks end) before the dispatcher goes.
  if (opts.insecureAcceptUnsigned) {
    logger.print("dispatcher: warning: --insecure-accept-unsigned: deliveries to /wakeup without a signature are "
                 "acted on; anyone who can reach this port can then dispatch work to the slots");
  }
  registry.gauges("tolva_dispatcher_accepts_unsigned", "1 when unsigned relay deliveries are accepted.")
      .Add({})
      .Set(opts.insecureAcceptUnsigned ? 1 : 0);
  SignatureVerifier verifier;  // outlives the server
  const OperatorMetrics operatorMetrics{registry, counted, http};
  std::vector<Route> routes = dispatcher.routes(&operatorMetrics);
  requireSignatures(routes,
                    RouteKeys{.workstationSecret = *secret,
                              .relayKey = registration.key,
                              .acceptUnsignedDeliveries = opts.insecureAcceptUnsigned},
                    verifier, logger);
  HttpServer server(std::move(routes));
  registry.countAnswers(server);
  server.logTo([&logger](const std::string& line) { logger.print("dispatcher: {}", line); });
  server.allowPeers(*peers, [&logger](const std::string& peer, const std::string& path) {
    logger.print("dispatcher: refused request for {} from {} (not in --allow-from)", quote(path), peer);
  });
  server.guardDoor(BrowserGuard(opts.allowHosts).doorCheck(),
                   [&logger](const std::string& peer, const std::string& path, const std::string& reason) {
                     logger.print("dispatcher: refused request for {} from {}: {}", quote(path), peer, reason);
                   });

  ServiceSteps steps;
  steps.port = opts.port;
  steps.enroll = [&]() -> Status {
    if (Status st = relayCall(http, "POST", registerUrl, registration); !st) {
      return failWrap("registering with relay", st.error());
    }
    logger.print("dispatcher: registered wildcard with relay relay={} repo={} url={}",
                  redactedUrl(opts.relay), opts.repo, wakeupUrl);
    // The port is open by now: a slot that gets caught-up work can report back.
    if (catchUp) catchUp->start();
    return ok();
  };
  steps.ready = [&] { logger.print("dispatcher: listening on :{}", opts.port); };
  steps.reportBindErrorAfterReady = true;
  // The registration is withdrawn while the port is still open; then the
  // server closes at once, requests in progress with it.
  steps.onSignal = [&] {
    logger.print("dispatcher: shutting down...");
    dispatcher.beginStop();
    if (catchUp) catchUp->stop();
    if (Status st = relayCall(http, "DELETE", registerUrl, registration, kDeregisterTimeout); !st) {
      logger.print("dispatcher: deregister failed: {}", st.error().message());
    }
  };
  return runner.run(server, steps);
}

}  // namespace tolva::dispatcher

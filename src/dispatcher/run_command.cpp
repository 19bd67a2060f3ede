// `dispatcher run`: start-up, serving and shutdown of the dispatcher service.
#include "dispatcher/dispatcher_options.h"

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <thread>

#include "clients/forgejo_token.h"
#include "clients/relay_client.h"
#include "dispatcher/catch_up.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/commenter_permission.h"
#include "dispatcher/own_comments.h"
#include "dispatcher/token_login.h"
#include "support/http_server.h"
#include "support/network.h"
#include "support/quote.h"
#include "support/repo_name.h"
#include "support/signals.h"

namespace tolva::dispatcher {
Status runDispatcher(const RunOptions& opts, World& world) {
  Result<std::vector<SlotConfig>> slotConfigs = parseSlotFlags(opts.slots);
  if (!slotConfigs) return fail(slotConfigs.error());
  if (slotConfigs->empty()) return fail("at least one --slot is required");
  if (Status st = checkRepoName(opts.repo); !st) return st;
  for (const std::string& user : opts.allowUsers) {
    if (user.empty()) return fail("invalid --allow-user \"\": expected a Forgejo login");
  }
  Result<PeerFilter> peers = PeerFilter::parse(opts.allowFrom);
  if (!peers) return fail(peers.error());
  std::optional<Permission> required;
  if (!opts.requirePermission.empty()) {
    required = parsePermission(opts.requirePermission);
    if (!required || *required == Permission::kNone || *required == Permission::kOwner) {
      return fail(fmt::format("invalid --require-permission {}: expected read, write or admin",
                              quote(opts.requirePermission)));
    }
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

  Result<std::string> ip = world.lanAddress();
  if (!ip) return failWrap("detecting LAN IP", ip.error());
  const std::string selfUrl = fmt::format("http://{}:{}", *ip, opts.port);
  const std::string wakeupUrl = selfUrl + "/wakeup";

  Logger& logger = *world.logger;
  HttpClient& http = *world.http;
  // Made once serving is about to start (until then the signals keep their
  // default effect), and kept to the very end, so that a second signal during
  // the teardown below is swallowed too.
  std::optional<SignalQueue> signals;
  HttpCommenter forgejo(opts.forgejoUrl, token, http);
  // Lookups on Forgejo, each made only when first needed: never at start-up.
  const ForgejoClient lookups(opts.forgejoUrl, token, &http, ReplyConvention::kLookup);
  ForgejoTokenLogin tokenLogin(lookups, logger);
  RememberingCommenter commenter(forgejo, tokenLogin);  // so that intake knows its own comments
  ForgejoPermissionSource permissionSource(lookups);
  std::optional<CommenterPermission> permission;
  if (required) permission.emplace(permissionSource, *required);
  HttpSlotClient slotClient(http);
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

  const AgentRegistration registration{opts.repo, 0, "", wakeupUrl};
  const std::string registerUrl = opts.relay + "/register";
  if (Status st = relayCall(http, "POST", registerUrl, registration); !st) {
    return failWrap("registering with relay", st.error());
  }
  logger.print("dispatcher: registered wildcard with relay relay={} repo={} url={}",
                redactedUrl(opts.relay), opts.repo, wakeupUrl);

  // Declared after the dispatcher, so that it is destroyed (and its request
  // tasks end) before the dispatcher goes.
  const OperatorMetrics operatorMetrics{registry, counted};
  HttpServer server(dispatcher.routes(&operatorMetrics));
  registry.countAnswers(server);
  server.logTo([&logger](const std::string& line) { logger.print("dispatcher: {}", line); });
  server.allowPeers(*peers, [&logger](const std::string& peer, const std::string& path) {
    logger.print("dispatcher: refused request for {} from {} (not in --allow-from)", quote(path), peer);
  });

  signals.emplace();
  std::atomic<bool> shutDown{false};
  std::thread shutdownTask([&] {
    if (signals->wait() == 0) return;  // serving ended on its own
    logger.print("dispatcher: shutting down...");
    dispatcher.beginStop();
    if (catchUp) catchUp->stop();
    if (Status st = relayCall(http, "DELETE", registerUrl, registration, kDeregisterTimeout); !st) {
      logger.print("dispatcher: deregister failed: {}", st.error().message());
    }
    shutDown = true;
    server.close();
  });
  auto stopShutdownTask = [&] {
    signals->cancel();
    shutdownTask.join();
  };

  logger.print("dispatcher: listening on :{}", opts.port);
  if (opts.port < 0 || opts.port > 65535) {
    stopShutdownTask();
    return fail(fmt::format("listen tcp: address {}: invalid port", opts.port));
  }
  Status served = server.listen("0.0.0.0", static_cast<uint16_t>(opts.port));
  if (served) {
    // Once the port is open: a slot that gets caught-up work can report back.
    if (catchUp) catchUp->start();
    served = server.serve();
  }
  stopShutdownTask();
  if (shutDown) return ok();
  return served;
}

}  // namespace tolva::dispatcher

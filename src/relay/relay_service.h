// The relay's HTTP endpoints: registrations in (POST/DELETE /register) and
// out (GET /registrations), Forgejo's webhook deliveries (POST /forgejo),
// and the health check.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "relay/deliverer.h"
#include "relay/delivery_spool.h"
#include "relay/registration_store.h"
#include "relay/repo_access.h"
#include "relay/seen_deliveries.h"
#include "support/http_server.h"
#include "support/logger.h"
#include "support/network.h"
#include "support/time_point.h"

namespace tolva::relay {

// Body limits: a registration is a few hundred bytes; Forgejo's payloads
// carry whole issues and comments.
inline constexpr std::size_t kRegisterBodyLimit = 16u << 10;
inline constexpr std::size_t kWebhookBodyLimit = 1u << 20;
// How long deliveries to a URL may fail before its registrations are dropped.
inline constexpr std::chrono::hours kDropFailingAfter{24};
// Half of the spool's bound.
inline constexpr std::size_t kTargetShareBytes = 128u << 20;

struct RelayConfig {
  std::string secret;        // empty: deliveries are taken unsigned
  PeerFilter registrationPeers;  // who may use /register and /registrations
  PeerFilter webhookPeers;       // who may post to /forgejo
  std::chrono::seconds dropFailingAfter = kDropFailingAfter;
  DeliveryLimits delivery;
  // Who may register. Unless registrations are open, a registration carries
  // a Forgejo token that can read its repository, checked at forgejoUrl.
  bool openRegistrations = false;
  std::string forgejoUrl;
  // Lets a registration name any URL but the relay itself (see TargetRules).
  bool allowAnyTarget = false;
  // The machine's addresses for the target rules (machineAddresses() when unset).
  std::function<std::vector<std::string>()> localAddresses;
  // The most that the events waiting for one target may hold (their bodies,
  // each in full): a target that is away cannot fill the spool for the
  // others. A delivery that would take a target past it is refused (503).
  // Without a spool, at most half of the memory bound.
  std::size_t targetShareBytes = kTargetShareBytes;
};

class RelayService {
 public:
  // With a spool, every accepted delivery is on disk before it is answered
  // and stays there until it no longer waits; without one, in memory only.
  // Either way a delivery that cannot be kept (the spool or the memory bound
  // is full) is answered 503 before anything is acknowledged.
  RelayService(RelayConfig config, RegistrationStore& store, HttpClient& http, Logger& logger,
               DeliverySpool* spool = nullptr);
  ~RelayService();  // stops the deliveries

  ServerResponse handleRegister(ServerRequest& req);
  ServerResponse handleRegistrations(ServerRequest& req);
  ServerResponse handleForgejo(ServerRequest& req);
  ServerResponse handleHealthz(ServerRequest& req);

  // Takes back what the spool read at start: the deliveries seen lately, and
  // the deliveries still waiting, queued in order; targets that have no
  // registration any more are dropped with a log line.
  void restore(SpoolContents contents);

  // Ends deliveries (what still waits is dropped from memory; the spool
  // keeps it for the next start).
  void stop();

  // The port the relay listens on, which no registration may name.
  void listeningOn(uint16_t port) { port_ = port; }

  // Whether a peer may use the operator's routes (--allow-from), logged when not.
  bool admitsOperator(ServerRequest& req) { return admitted(req, config_.registrationPeers, "--allow-from"); }
  Deliverer& deliverer() { return deliverer_; }
  bool spooled() const { return spool_ != nullptr; }

 private:
  bool admitted(ServerRequest& req, const PeerFilter& peers, const char* flag);
  // ok, or why the registrant at `peer` may not make (or, for a DELETE,
  // withdraw) this registration: where its URL points, and its token.
  struct Refusal {
    int status;
    std::string why;
  };
  std::optional<Refusal> refusal(const AgentRegistration& reg, const std::string& peer);
  void noteWebhook(bool signedByForge);

  const RelayConfig config_;
  RegistrationStore& store_;
  Logger& logger_;
  DeliverySpool* const spool_;
  SeenDeliveries seen_;
  std::unique_ptr<RepoAccess> access_;  // with forgejoUrl
  std::atomic<uint16_t> port_{0};
  // The last POST /forgejo, whatever came of it, and whether its signature held.
  mutable std::mutex webhookMu_;
  std::optional<TimePoint> lastWebhook_;
  bool lastWebhookSigned_ = false;
  // The last one that carried the relay's secret: a forgery after it does not
  // hide that Forgejo's webhook is set up right.
  std::optional<TimePoint> lastSignedWebhook_;
  Deliverer deliverer_;
};

// Every route of the relay, in one list: registrations and webhook
// deliveries wait on a worker for their save; the others answer at once on
// the I/O thread (they wait for no file, peer or long-held lock).
std::vector<Route> relayRoutes(RelayService& service);

}  // namespace tolva::relay

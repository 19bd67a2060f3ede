// The relay's HTTP endpoints: registrations in (POST/DELETE /register) and
// out (GET /registrations), Forgejo's webhook deliveries (POST /forgejo),
// and the health check.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "relay/deliverer.h"
#include "relay/delivery_spool.h"
#include "relay/registration_store.h"
#include "relay/seen_deliveries.h"
#include "support/http_server.h"
#include "support/logger.h"
#include "support/network.h"

namespace tolva::relay {

// Body limits: a registration is a few hundred bytes; Forgejo's payloads
// carry whole issues and comments.
inline constexpr std::size_t kRegisterBodyLimit = 16u << 10;
inline constexpr std::size_t kWebhookBodyLimit = 1u << 20;
// How long deliveries to a URL may fail before its registrations are dropped.
inline constexpr std::chrono::hours kDropFailingAfter{24};

struct RelayConfig {
  std::string secret;        // empty: deliveries are taken unsigned
  PeerFilter registrationPeers;  // who may use /register and /registrations
  PeerFilter webhookPeers;       // who may post to /forgejo
  std::chrono::seconds dropFailingAfter = kDropFailingAfter;
  DeliveryLimits delivery;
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

  // Whether a peer may use the operator's routes (--allow-from), logged when not.
  bool admitsOperator(ServerRequest& req) { return admitted(req, config_.registrationPeers, "--allow-from"); }
  Deliverer& deliverer() { return deliverer_; }
  bool spooled() const { return spool_ != nullptr; }

 private:
  bool admitted(ServerRequest& req, const PeerFilter& peers, const char* flag);

  const RelayConfig config_;
  RegistrationStore& store_;
  Logger& logger_;
  DeliverySpool* const spool_;
  SeenDeliveries seen_;
  Deliverer deliverer_;
};

// Every route of the relay, in one list: registrations and webhook
// deliveries wait on a worker for their save; the others answer at once on
// the I/O thread (they wait for no file, peer or long-held lock).
std::vector<Route> relayRoutes(RelayService& service);

}  // namespace tolva::relay

#include "relay/relay_service.h"

#include <fmt/format.h>

#include <algorithm>

#include "relay/registration.h"
#include "relay/webhook_signature.h"
#include "relay/webhook_translation.h"
#include "support/json_writer.h"
#include "support/quote.h"

namespace tolva::relay {
namespace {

// The first of the Forgejo header and its older Gitea name that is set.
std::string forgeHeader(ServerRequest& req, std::string_view suffix) {
  std::string v = req.header(fmt::format("X-Forgejo-{}", suffix));
  if (v.empty()) v = req.header(fmt::format("X-Gitea-{}", suffix));
  return v;
}

ServerResponse plain(int status, std::string_view message) { return ServerResponse::error(status, message); }

}  // namespace

RelayService::RelayService(RelayConfig config, RegistrationStore& store, HttpClient& http, Logger& logger,
                           DeliverySpool* spool)
    : config_(std::move(config)), store_(store), logger_(logger), spool_(spool),
      deliverer_(http, logger, config_.delivery, [this](const std::string& url, bool delivered) {
        if (delivered) {
          store_.noteDelivered(url);
          return;
        }
        if (!store_.noteFailed(url, RegistrationStore::Clock::now(), config_.dropFailingAfter).empty()) {
          deliverer_.forget(url);
        }
      },
      [this](uint64_t id) {
        if (spool_ != nullptr) spool_->remove(id);
      }) {}

void RelayService::restore(std::vector<SpooledEntry> entries) {
  std::size_t unregistered = 0;
  for (SpooledEntry& e : entries) {
    if (!store_.hasUrl(e.url)) {
      ++unregistered;
      if (spool_ != nullptr) spool_->remove(e.id);
      continue;
    }
    deliverer_.enqueue(e.url, std::move(e.body), e.label, e.id);
  }
  if (unregistered > 0) {
    logger_.print("relay: spool: dropped {} waiting event(s) for URLs no longer registered", unregistered);
  }
}

RelayService::~RelayService() { stop(); }

void RelayService::stop() { deliverer_.stop(); }

bool RelayService::admitted(ServerRequest& req, const PeerFilter& peers, const char* flag) {
  if (!peers.restricts()) return true;
  const std::string peer = req.peer();
  if (!peer.empty() && peers.allows(peer)) return true;
  logger_.print("relay: refused request for {} from {} (not in {})", quote(req.path()),
                 peer.empty() ? "unknown" : peer, flag);
  return false;
}

ServerResponse RelayService::handleRegister(ServerRequest& req) {
  if (!admitted(req, config_.registrationPeers, "--allow-from")) return plain(403, "forbidden");
  Result<std::string> body = req.readBody();
  if (!body) return plain(400, "failed to read body");
  Result<AgentRegistration> reg = decodeRegistration(*body);
  if (!reg) return plain(400, "invalid registration: " + reg.error().message());
  if (req.method() == "POST") {
    Result<RegistrationStore::Added> added = store_.add(*reg);
    if (!added) {
      logger_.print("relay: save: {}", added.error().message());
      return plain(500, "registration not saved");
    }
    if (*added == RegistrationStore::Added::kFull) {
      logger_.print("relay: refused registration {}: {} registrations kept already", loggedRegistration(*reg),
                     store_.size());
      return plain(503, "too many registrations");
    }
    if (*added == RegistrationStore::Added::kNew) {
      logger_.print("relay: registered {}", loggedRegistration(*reg));
    }
    return ServerResponse::empty(200);
  }
  Result<bool> removed = store_.remove(*reg);
  if (!removed) {
    logger_.print("relay: save: {}", removed.error().message());
    return plain(500, "registration not saved");
  }
  if (!*removed) return plain(404, "registration not found");
  logger_.print("relay: deregistered {}", loggedRegistration(*reg));
  if (!store_.hasUrl(reg->url)) deliverer_.forget(reg->url);
  return ServerResponse::empty(200);
}

ServerResponse RelayService::handleRegistrations(ServerRequest& req) {
  if (!admitted(req, config_.registrationPeers, "--allow-from")) return plain(403, "forbidden");
  const auto stats = deliverer_.stats();
  JsonWriter w;
  w.beginArray();
  for (const AgentRegistration& r : store_.all()) {
    w.beginObject();
    w.key("repo").string(r.repo);
    w.integerMemberOmitEmpty("issue", r.issue);
    w.stringMemberOmitEmpty("branch", r.branch);
    w.key("url").string(redactedUrl(r.url));
    auto it = stats.find(r.url);
    const Deliverer::TargetStats s = it == stats.end() ? Deliverer::TargetStats{} : it->second;
    w.key("queued").integer(static_cast<int64_t>(s.queued));
    w.key("delivered").integer(static_cast<int64_t>(s.delivered));
    w.key("failed").integer(static_cast<int64_t>(s.failed));
    w.key("dropped").integer(static_cast<int64_t>(s.dropped));
    w.stringMemberOmitEmpty("last_error", s.lastError);
    if (auto since = store_.failingSince(r.url)) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since->time_since_epoch()).count();
      w.key("failing_since").time(TimePoint(secs, 0, 0));
    }
    w.endObject();
  }
  w.endArray();
  return ServerResponse::json(w.take());
}

ServerResponse RelayService::handleForgejo(ServerRequest& req) {
  if (!admitted(req, config_.webhookPeers, "--hook-allow-from")) return plain(403, "forbidden");
  Result<std::string> body = req.readBody();
  if (!body) return plain(400, "failed to read body");
  const std::string delivery = forgeHeader(req, "Delivery");
  if (!config_.secret.empty()) {
    const std::string signature = forgeHeader(req, "Signature");
    if (signature.empty() || !signatureMatches(config_.secret, *body, signature)) {
      logger_.print("relay: refused delivery {} from {}: {}", quote(delivery.substr(0, kMaxDeliveryIdLength)),
                     req.peer().empty() ? "unknown" : req.peer(),
                     signature.empty() ? "no signature" : "wrong signature");
      return plain(401, signature.empty() ? "missing signature" : "invalid signature");
    }
  }
  Result<events::WakeupEvent> event =
      translateWebhook(WebhookHeaders{forgeHeader(req, "Event"), forgeHeader(req, "Event-Type")}, *body);
  if (!event) {
    logger_.print("relay: refused delivery {}: {}", quote(delivery.substr(0, kMaxDeliveryIdLength)),
                   event.error().message());
    return plain(400, event.error().message());
  }
  if (!seen_.firstTime(delivery)) {
    return ServerResponse{200, {{"Content-Type", "text/plain; charset=utf-8"}}, "duplicate delivery, already passed on\n"};
  }
  const std::vector<std::string> targets = store_.targetsFor(*event);
  if (!targets.empty()) {
    auto encoded = std::make_shared<const std::string>(encodeEvent(*event));
    const std::string label = event->issue != 0
                                  ? fmt::format("{} {}#{}", event->event, event->repo, event->issue)
                                  : fmt::format("{} {}", event->event, event->repo);
    std::vector<uint64_t> ids(targets.size(), 0);
    if (spool_ != nullptr) {
      // On disk before the forge hears 200; refused, the forge may try again.
      Result<std::vector<uint64_t>> saved = spool_->append(targets, label, encoded);
      if (!saved) {
        seen_.forget(delivery);
        logger_.print("relay: refused delivery {}: {}", quote(delivery.substr(0, kMaxDeliveryIdLength)),
                       saved.error().message());
        return plain(503, "delivery not saved");
      }
      ids = std::move(*saved);
    }
    for (std::size_t i = 0; i < targets.size(); ++i) deliverer_.enqueue(targets[i], encoded, label, ids[i]);
  }
  return ServerResponse{200,
                        {{"Content-Type", "text/plain; charset=utf-8"}},
                        fmt::format("{} for {} registration URL(s)\n", event->event, targets.size())};
}

ServerResponse RelayService::handleHealthz(ServerRequest&) {
  JsonWriter w;
  w.beginObject()
      .key("status").string("ok")
      .key("registrations").integer(static_cast<int64_t>(store_.size()))
      .key("queued").integer(static_cast<int64_t>(deliverer_.queued()))
      .endObject();
  return ServerResponse::json(w.take());
}

std::vector<Route> relayRoutes(RelayService& s) {
  // Registrations are written to the state file, and webhook deliveries to
  // the spool (when there is one), before they are answered: that waits on a
  // worker. The others only take short locks.
  auto atOnce = [](Handler h) { return alwaysAtOnce(std::move(h)); };
  Handler registrations = [&s](ServerRequest& r) { return s.handleRegistrations(r); };
  Handler forgejo = [&s](ServerRequest& r) { return s.handleForgejo(r); };
  Handler healthz = [&s](ServerRequest& r) { return s.handleHealthz(r); };
  return {
      {.path = "/register", .methods = {"POST", "DELETE"}, .bodyLimit = kRegisterBodyLimit,
       .handler = [&s](ServerRequest& r) { return s.handleRegister(r); }},
      {.path = "/registrations", .methods = {"GET"}, .bodyLimit = kRegisterBodyLimit,
       .handler = registrations, .quick = atOnce(registrations)},
      {.path = "/forgejo", .methods = {"POST"}, .bodyLimit = kWebhookBodyLimit,
       .handler = forgejo, .quick = s.spooled() ? QuickAnswer{} : atOnce(forgejo)},
      // Any method, as the other services' health checks.
      {.path = "/healthz", .bodyLimit = kRegisterBodyLimit, .handler = healthz, .quick = atOnce(healthz)},
  };
}

}  // namespace tolva::relay

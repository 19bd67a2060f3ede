#include "relay/relay_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "relay/content_key.h"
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

// With a spool, the spool's bound is the bound of the bodies held (each once).
DeliveryLimits limitsFor(DeliveryLimits limits, const DeliverySpool* spool) {
  if (spool != nullptr) limits.queuedBytes = 0;
  return limits;
}

TimePoint utc(Deliverer::SystemClock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return TimePoint(ns / 1'000'000'000, static_cast<int32_t>(ns % 1'000'000'000), 0);
}

}  // namespace

RelayService::RelayService(RelayConfig config, RegistrationStore& store, HttpClient& http, Logger& logger,
                           DeliverySpool* spool)
    : config_(std::move(config)), store_(store), logger_(logger), spool_(spool),
      deliverer_(http, logger, limitsFor(config_.delivery, spool), [this](const std::string& url, bool delivered) {
        if (delivered) {
          store_.noteDelivered(url);
          return;
        }
        // Held while the target is away, until its registration expires.
        if (!store_.noteFailed(url, RegistrationStore::Clock::now(), config_.dropFailingAfter).empty() &&
            !store_.hasUrl(url)) {
          const std::size_t dropped = deliverer_.forget(url);
          if (dropped > 0) {
            logger_.print("relay: dropped {} waiting event(s) for {}: its registration expired", dropped,
                           redactedUrl(url));
          }
        }
      },
      [this](uint64_t id, const std::string& url) {
        if (spool_ != nullptr) spool_->remove(id, url);
      }) {
  if (spool_ != nullptr) spool_->keepSeen(&seen_);
}

void RelayService::restore(SpoolContents contents) {
  seen_.restore(contents.seen);
  std::size_t unregistered = 0;
  for (SpooledDelivery& d : contents.deliveries) {
    std::vector<std::string> urls;
    for (std::string& url : d.urls) {
      if (store_.hasUrl(url)) {
        urls.push_back(std::move(url));
        continue;
      }
      ++unregistered;
      if (spool_ != nullptr) spool_->remove(d.id, url);
    }
    const auto accepted = Deliverer::SystemClock::time_point(std::chrono::milliseconds(d.acceptedMs));
    deliverer_.enqueue(urls, std::move(d.body), d.label, d.id,
                       d.acceptedMs > 0 ? accepted : Deliverer::SystemClock::now());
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
    // A target back from away gets what waits for it now, in order.
    deliverer_.wake(reg->url);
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
    w.key("waiting").integer(static_cast<int64_t>(s.queued));
    if (s.oldestWaiting) w.key("oldest_waiting").time(utc(*s.oldestWaiting));
    if (s.lastSuccess) w.key("last_success").time(utc(*s.lastSuccess));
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
  // A delivery seen before, under its own id or as the same change under
  // another (a redelivery, a replay, or one that was in flight at a restart).
  const WebhookHeaders headers{forgeHeader(req, "Event"), forgeHeader(req, "Event-Type")};
  const ContentKey content = contentKey(headers, *body);
  const std::string deliveryId = delivery.substr(0, kMaxDeliveryIdLength);
  const auto now = Deliverer::SystemClock::now();
  const SeenDeliveries::Seen seen = seen_.offer(deliveryId, content.key, now);
  if (seen != SeenDeliveries::Seen::kNew) {
    logger_.print("relay: duplicate delivery {} (same {} as an earlier one) not passed on", quote(deliveryId),
                   seen == SeenDeliveries::Seen::kSameDelivery ? std::string("delivery id") : content.what);
    return ServerResponse{200, {{"Content-Type", "text/plain; charset=utf-8"}}, "duplicate delivery, already passed on\n"};
  }
  const std::vector<std::string> targets = store_.targetsFor(*event);
  auto encoded = std::make_shared<const std::string>(encodeEvent(*event));
  const std::string label = event->issue != 0
                                ? fmt::format("{} {}#{}", event->event, event->repo, event->issue)
                                : fmt::format("{} {}", event->event, event->repo);
  auto refuse = [&](const std::string& why) {
    seen_.forget(deliveryId, content.key);
    logger_.print("relay: refused delivery {}: {}", quote(deliveryId), why);
    return plain(503, "delivery not saved");
  };
  uint64_t id = 0;
  const int64_t acceptedMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (spool_ != nullptr) {
    // On disk before the forge hears 200 (and the delivery's id and key with
    // it, so that a restart still knows them); refused, the forge may try again.
    const SeenEntry entry{deliveryId, content.key, acceptedMs};
    const bool remember = !deliveryId.empty() || !content.key.empty();
    Result<uint64_t> saved = spool_->append(targets, label, encoded, remember ? &entry : nullptr, acceptedMs);
    if (!saved) return refuse(saved.error().message());
    id = *saved;
  }
  if (!deliverer_.enqueue(targets, encoded, label, id, now)) {
    // Only without a spool: the memory bound is the bound of what is kept.
    return refuse(fmt::format("the events waiting in memory are at their bound ({} bytes)", deliverer_.queuedBytes()));
  }
  return ServerResponse{200,
                        {{"Content-Type", "text/plain; charset=utf-8"}},
                        fmt::format("{} for {} registration URL(s)\n", event->event, targets.size())};
}

ServerResponse RelayService::handleHealthz(ServerRequest&) {
  std::size_t waitingTargets = 0;
  std::optional<Deliverer::SystemClock::time_point> oldest;
  for (const auto& [url, s] : deliverer_.stats()) {
    if (s.queued == 0) continue;
    ++waitingTargets;
    if (s.oldestWaiting && (!oldest || *s.oldestWaiting < *oldest)) oldest = s.oldestWaiting;
  }
  JsonWriter w;
  w.beginObject()
      .key("status").string("ok")
      .key("registrations").integer(static_cast<int64_t>(store_.size()))
      .key("queued").integer(static_cast<int64_t>(deliverer_.queued()))
      .key("waiting_targets").integer(static_cast<int64_t>(waitingTargets));
  if (oldest) w.key("oldest_waiting").time(utc(*oldest));
  w.endObject();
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

/*
 * Turns incoming webhooks into queued events for the URLs registered for them, and decides who may
 * add or withdraw those URLs. A webhook passes the peer filter, the signature check, translation,
 * the duplicate window and each target's share before it goes to the spool, when there is one, and
 * then to the deliverer's queue. Outcomes come back through callbacks given to the deliverer at
 * construction, which update the registration store and the spool. After a restart, restore()
 * feeds the spool's contents into the same window and queue. Handlers answer without waiting for
 * the targets, so a 200 to the forge means kept, not delivered.
 */
#include "relay/relay_service.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "relay/content_key.h"
#include "relay/registration.h"
#include "relay/webhook_signature.h"
#include "relay/webhook_translation.h"
#include "support/json_writer.h"
#include "support/request_signature.h"
#include "support/quote.h"

namespace tolva::relay {
namespace {

// The first of the Forgejo header and its older Gitea name that is set.
std::string forgeHeader(ServerRequest& req, std::string_view suffix) {
  // An empty Forgejo header counts as unset. With neither header set the result is empty, which
  // handleForgejo treats as a missing signature when a secret is configured.
  std::string v = req.header(fmt::format("X-Forgejo-{}", suffix));
  if (v.empty()) v = req.header(fmt::format("X-Gitea-{}", suffix));
  return v;
}

ServerResponse plain(int status, std::string_view message) { return ServerResponse::error(status, message); }

// With a spool, the spool's bound is the bound of the bodies held (each once).
DeliveryLimits limitsFor(DeliveryLimits limits, const DeliverySpool* spool) {
  // Zero stands for no memory bound, as the share calculation in handleForgejo also reads it.
  // `limits` is a copy, so config_.delivery keeps the configured value.
  if (spool != nullptr) limits.queuedBytes = 0;
  return limits;
}

TimePoint utc(Deliverer::SystemClock::time_point t) {
  // Splits one nanosecond count into whole seconds and a rest: 1,500,000,000 ns becomes 1 s and
  // 500,000,000 ns.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return TimePoint(ns / 1'000'000'000, static_cast<int32_t>(ns % 1'000'000'000), 0);
}

}  // namespace

// Member order matters here. config_ is initialised before deliverer_, which takes its limits from
// it (the parameter has been moved from by then), and deliverer_ is declared last, so the members
// its callbacks use are built before it and destroyed after it.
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
          // Reached only when noteFailed returned something and the URL has no registration left;
          // a URL that is still registered keeps its queue.
          const std::size_t dropped = deliverer_.forget(url);
          if (dropped > 0) {
            logger_.print("relay: dropped {} waiting event(s) for {}: its registration expired", dropped,
                           redactedUrl(url));
          }
        }
      },
      [this](uint64_t id, const std::string& url) {
        // The spool is told by id and URL together, since one spooled delivery can have several
        // targets that finish at different times.
        if (spool_ != nullptr) spool_->remove(id, url);
      },
      // A registration with a key gets every attempt signed, at send time.
      [this](const std::string& url, std::string_view body) -> HeaderList {
        // An empty key sends the attempt without signature headers. As the lookup is repeated for
        // every attempt, a waiting event goes out under the key held when it is sent, not the one
        // held when it was queued.
        const std::string key = store_.keyFor(url);
        if (key.empty()) return {};
        SignatureHeaders h =
            signRequest(key, "POST", urlPath(url), body, unixSeconds(std::chrono::system_clock::now()));
        return {{std::string(kTimestampHeader), std::move(h.timestamp)},
                {std::string(kSignatureHeader), std::move(h.signature)}};
      }) {
  // Without a URL access_ stays null, and refusal() then turns down registrations that need their
  // token checked.
  if (!config_.forgejoUrl.empty()) access_ = std::make_unique<RepoAccess>(config_.forgejoUrl, http);
  // The spool holds a pointer into this object until the destructor clears it. The destructor
  // calls the spool to do so, which means the spool must outlive the service.
  if (spool_ != nullptr) spool_->keepSeen(&seen_);
}

// Consumes `contents`. Each delivery keeps its spool id when it is queued again, so that the
// callback for a finished target later removes the right entry, and URLs without a registration
// are taken off the spool instead of being queued.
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
      // Counts URLs, not deliveries: one delivery with three URLs of which two are gone adds 2.
      ++unregistered;
      if (spool_ != nullptr) spool_->remove(d.id, url);
    }
    // The spool stores milliseconds since the epoch. An entry without a positive time is queued as
    // accepted now, so that it does not show up as waiting since 1970.
    const auto accepted = Deliverer::SystemClock::time_point(std::chrono::milliseconds(d.acceptedMs));
    deliverer_.enqueue(urls, std::move(d.body), d.label, d.id,
                       d.acceptedMs > 0 ? accepted : Deliverer::SystemClock::now());
  }
  if (unregistered > 0) {
    logger_.print("relay: spool: dropped {} waiting event(s) for URLs no longer registered", unregistered);
  }
}

RelayService::~RelayService() {
  // Deliveries end before the window is taken from the spool, because their callbacks call into
  // the spool.
  stop();
  // The spool may outlive the service; the window it kept goes with it.
  if (spool_ != nullptr) spool_->keepSeen(nullptr);
}

void RelayService::stop() { deliverer_.stop(); }

// With a restricting filter, a peer whose address is unknown is refused too. `flag` only names the
// responsible option in the log.
bool RelayService::admitted(ServerRequest& req, const PeerFilter& peers, const char* flag) {
  if (!peers.restricts()) return true;
  const std::string peer = req.peer();
  if (!peer.empty() && peers.allows(peer)) return true;
  logger_.print("relay: refused request for {} from {} (not in {})", quote(req.path()),
                 peer.empty() ? "unknown" : peer, flag);
  return false;
}

// Returns nothing when the request may go on. The target rules come first and hold even when
// registrations are open; the request to Forgejo comes last, after the checks that need no token
// lookup.
std::optional<RelayService::Refusal> RelayService::refusal(const AgentRegistration& reg, const std::string& peer) {
  // Port and addresses are read anew for each request. The port is 0 until listeningOn() sets it,
  // which can happen after construction.
  TargetRules rules{.relayPort = port_.load(),
                    .localAddresses = config_.localAddresses ? config_.localAddresses() : machineAddresses(),
                    .allowAnyTarget = config_.allowAnyTarget};
  if (Status st = checkTarget(reg.url, peer, rules); !st) return Refusal{403, st.error().message()};
  if (config_.openRegistrations) return std::nullopt;
  if (reg.token.empty()) {
    return Refusal{403, fmt::format("a Forgejo token that can read {} is required (\"token\")", reg.repo)};
  }
  if (!access_) return Refusal{403, "the relay has no Forgejo to check tokens with"};
  RepoAccess::Answer answer = access_->check(reg.token, reg.repo);
  if (answer.verdict == RepoAccess::Verdict::kReads) return std::nullopt;
  if (answer.verdict == RepoAccess::Verdict::kRefused) return Refusal{403, answer.why};
  // No clear answer from Forgejo gives 503 rather than 403, so an outage does not read as a
  // verdict on the token.
  return Refusal{503, "cannot check the token: " + answer.why};
}

ServerResponse RelayService::handleRegister(ServerRequest& req) {
  if (!admitted(req, config_.registrationPeers, "--allow-from")) return plain(403, "forbidden");
  Result<std::string> body = req.readBody();
  if (!body) return plain(400, "failed to read body");
  Result<AgentRegistration> reg = decodeRegistration(*body);
  if (!reg) return plain(400, "invalid registration: " + reg.error().message());
  const std::string peer = req.peer().empty() ? "unknown" : req.peer();
  // A withdrawal that shows the key the registration was made with needs no
  // other proof; anything else shows where it points and its token.
  const std::string storedKey = req.method() == "DELETE" ? store_.keyFor(reg->url) : std::string();
  // storedKey is empty for a POST and for a URL registered without a key, so neither can skip
  // refusal(). The sizes must agree first, since CRYPTO_memcmp reads the same number of bytes from
  // both; its running time does not tell where they differ.
  const bool keyShown = !storedKey.empty() && storedKey.size() == reg->key.size() &&
                        CRYPTO_memcmp(storedKey.data(), reg->key.data(), storedKey.size()) == 0;
  if (!keyShown) {
    if (std::optional<Refusal> no = refusal(*reg, peer)) {
      logger_.print("relay: refused {} {} from {}: {}", req.method() == "POST" ? "registration" : "withdrawal",
                    loggedRegistration(*reg), peer, no->why);
      return plain(no->status, no->why);
    }
  }
  if (req.method() == "POST") {
    // An error means the store could not save, while a full store or another key is an ordinary
    // result with its own status. Results other than kFull and kOtherKey end in wake() and 200;
    // only kNew is logged, so repeating a registration adds no line.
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
      logger_.print("relay: registered {}{}", loggedRegistration(*reg), reg->key.empty() ? " (unsigned)" : "");
    }
    if (*added == RegistrationStore::Added::kOtherKey) {
      logger_.print("relay: refused registration {} from {}: its URL is registered with another key", loggedRegistration(*reg),
                    peer);
      return plain(409, "this URL is registered with another key; withdraw its registrations first");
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
  // The queue belongs to the URL, not to one registration. If a URL is registered for two
  // repositories and one is withdrawn, its waiting events stay.
  if (!store_.hasUrl(reg->url)) deliverer_.forget(reg->url);
  return ServerResponse::empty(200);
}

ServerResponse RelayService::handleRegistrations(ServerRequest& req) {
  if (!admitted(req, config_.registrationPeers, "--allow-from")) return plain(403, "forbidden");
  // One snapshot serves the whole reply. It is keyed by the full URL, so two registrations of the
  // same URL show the same counts.
  const auto stats = deliverer_.stats();
  JsonWriter w;
  w.beginArray();
  for (const AgentRegistration& r : store_.all()) {
    w.beginObject();
    w.key("repo").string(r.repo);
    w.integerMemberOmitEmpty("issue", r.issue);
    w.stringMemberOmitEmpty("branch", r.branch);
    w.key("url").string(redactedUrl(r.url));
    // Tells only whether a key exists; the key itself stays out of the reply, as the full URL
    // does.
    w.key("signed").boolean(!r.key.empty());
    auto it = stats.find(r.url);
    // A URL the deliverer has no numbers for is listed with zero counts.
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

// A delivery with a good signature comes through here twice, first with false on arrival and then
// with true. A later one that fails the check replaces lastWebhook_ but leaves lastSignedWebhook_
// alone. Without a configured secret, lastSignedWebhook_ stays unset.
void RelayService::noteWebhook(bool signedByForge) {
  std::lock_guard lock(webhookMu_);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs);
  lastWebhook_ = TimePoint(secs.count(), static_cast<int32_t>(nanos.count()), 0);
  lastWebhookSigned_ = signedByForge;
  if (signedByForge) lastSignedWebhook_ = lastWebhook_;
}

ServerResponse RelayService::handleForgejo(ServerRequest& req) {
  // Whatever comes of it, the forge has reached the relay.
  noteWebhook(false);
  if (!admitted(req, config_.webhookPeers, "--hook-allow-from")) return plain(403, "forbidden");
  Result<std::string> body = req.readBody();
  if (!body) return plain(400, "failed to read body");
  const std::string delivery = forgeHeader(req, "Delivery");
  if (!config_.secret.empty()) {
    const std::string signature = forgeHeader(req, "Signature");
    // Checked over the body as received, before anything parses it.
    if (signature.empty() || !signatureMatches(config_.secret, *body, signature)) {
      logger_.print("relay: refused delivery {} from {}: {}", quote(delivery.substr(0, kMaxDeliveryIdLength)),
                     req.peer().empty() ? "unknown" : req.peer(),
                     signature.empty() ? "no signature" : "wrong signature");
      return plain(401, signature.empty() ? "missing signature" : "invalid signature");
    }
    noteWebhook(true);
  }
  // Translation comes before the duplicate window, so a body refused with 400 leaves no mark
  // there.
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
  // offer() also enters the delivery into the window, before it is saved or queued. Every refusal
  // from here on must therefore go through refuse(), which takes it out again; otherwise the
  // forge's retry would be answered as a duplicate and the event lost.
  const SeenDeliveries::Seen seen = seen_.offer(deliveryId, content.key, now);
  if (seen != SeenDeliveries::Seen::kNew) {
    logger_.print("relay: duplicate delivery {} (same {} as an earlier one) not passed on", quote(deliveryId),
                   seen == SeenDeliveries::Seen::kSameDelivery ? std::string("delivery id") : content.what);
    return ServerResponse{200, {{"Content-Type", "text/plain; charset=utf-8"}}, "duplicate delivery, already passed on\n"};
  }
  // An empty list is no refusal: the delivery still goes to the spool, when there is one, with its
  // id and key.
  const std::vector<std::string> targets = store_.targetsFor(*event);
  // The spool and the deliverer share this one immutable body.
  auto encoded = std::make_shared<const std::string>(encodeEvent(*event));
  const std::string label = event->issue != 0
                                ? fmt::format("{} {}#{}", event->event, event->repo, event->issue)
                                : fmt::format("{} {}", event->event, event->repo);
  auto refuse = [&](const std::string& why) {
    seen_.forget(deliveryId, content.key);
    logger_.print("relay: refused delivery {}: {}", quote(deliveryId), why);
    return plain(503, "delivery not saved");
  };
  // A target that is away holds its events until its registration expires;
  // past its share it takes no more, and the forge is told (no target's
  // share is given up for another's).
  std::size_t share = config_.targetShareBytes;
  // With a memory bound of 64 MiB and the default share of 128 MiB, the share becomes 32 MiB. A
  // bound of 0 leaves the share as configured.
  if (spool_ == nullptr && config_.delivery.queuedBytes != 0) share = std::min(share, config_.delivery.queuedBytes / 2);
  for (const std::string& url : targets) {
    // One target past its share refuses the delivery for all, before anything is saved or queued.
    // With a share of 100 bytes and 60 waiting, a body of 40 still fits and one of 41 does not.
    const std::size_t waiting = deliverer_.waitingBytes(url);
    if (waiting + encoded->size() > share) {
      return refuse(fmt::format("{} holds its share of what waits ({} bytes)", redactedUrl(url), waiting));
    }
  }
  uint64_t id = 0;
  const int64_t acceptedMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (spool_ != nullptr) {
    // On disk before the forge hears 200 (and the delivery's id and key with
    // it, so that a restart still knows them); refused, the forge may try again.
    const SeenEntry entry{deliveryId, content.key, acceptedMs};
    // An entry with neither id nor key could never be matched again, so none is stored.
    const bool remember = !deliveryId.empty() || !content.key.empty();
    Result<uint64_t> saved = spool_->append(targets, label, encoded, remember ? &entry : nullptr, acceptedMs);
    if (!saved) return refuse(saved.error().message());
    id = *saved;
  }
  // Queued only after the spool has it, because the id from append() is what the callback later
  // uses to remove the entry. Without a spool the id stays 0.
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
  // Counts the URLs that have something waiting and finds the earliest waiting time among them.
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
  {
    // noteWebhook writes these fields under the same lock, so the time and its signed flag belong
    // to the same call.
    std::lock_guard lock(webhookMu_);
    if (lastWebhook_) {
      w.key("last_webhook").time(*lastWebhook_);
      w.key("last_webhook_signed").boolean(lastWebhookSigned_);
    }
    if (lastSignedWebhook_) w.key("last_signed_webhook").time(*lastSignedWebhook_);
  }
  w.key("registrations_open").boolean(config_.openRegistrations);
  w.endObject();
  return ServerResponse::json(w.take());
}

// The handlers keep a reference to `s`, so the service must outlive the routes. Whether /forgejo
// answers at once is settled here, which holds because spool_ never changes after construction.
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

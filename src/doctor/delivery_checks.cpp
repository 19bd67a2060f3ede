/*
 * Turns what the relay and the dispatcher report about themselves into check results, in two
 * phases. gatherDeliveryFacts makes the HTTP requests and stores in DeliveryFacts either an answer
 * or the reason it is absent; relayChecks and deliveryChecks then work from those facts and use
 * World only for the clock. An absent fact becomes a skip that carries the stored reason.
 * ownRegistrations selects the relay entries that concern this workstation by comparing the parts
 * urlHost finds in their URLs with the hosts and port in the facts. Its pointers refer into
 * facts.registrations, so the facts must outlive them unchanged.
 */
#include "doctor/delivery_checks.h"

#include <fmt/format.h>

#include <algorithm>

#include "dispatcher/status_format.h"
#include "dispatcher/status_page.h"
#include "support/http_client.h"
#include "support/json_reader.h"
#include "support/quote.h"
#include "support/time_point.h"

namespace tolva::doctor {
namespace {

// A relay with many registrations answers a long list.
constexpr std::size_t kRegistrationsReplyBytes = 8 * 1024 * 1024;

constexpr const char* kOlderRelay = "the relay is older than this check";
constexpr const char* kOlderDispatcher = "the dispatcher is older than this check";

// Only status 200 counts as an answer, so the body of an error page or a redirect never reaches
// the JSON or metrics code.
Result<std::string> getText(World& world, const std::string& url, std::size_t limit) {
  Result<HttpResponse> response = askService(world, url, limit);
  if (!response) return fail(response.error());
  if (response->status != 200) return fail(fmt::format("GET {} returned HTTP {}", url, response->status));
  // The explicit move is needed because body is a member of a local object, which a plain return
  // would copy.
  return std::move(response->body);
}

// Replaces the parser's error with one that names the URL, since the text ends up as the reason of
// a skip. Valid JSON of any type is accepted here; the caller checks for an object or an array.
Result<nlohmann::json> getJson(World& world, const std::string& url, std::size_t limit) {
  Result<std::string> text = getText(world, url, limit);
  if (!text) return fail(text.error());
  Result<nlohmann::json> v = parseJson(*text);
  if (!v) return fail(fmt::format("GET {} did not answer JSON", url));
  return v;
}

// Compares names without regard to ASCII case, so "Org/App" equals "org/app"; other bytes must
// match exactly and the locale plays no part. The parameters are copies because both are lowered
// in place.
bool sameRepo(std::string a, std::string b) {
  auto lower = [](std::string& s) {
    for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  };
  lower(a);
  lower(b);
  return a == b;
}

// Gives null for a value that is not an object, so a stray number or string in the relay's list
// reads as an entry without members.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  return obj.is_object() ? findKey(obj, key) : nullptr;
}

// A missing key, a value of another type and an empty string all come back as "", which the
// callers take as "not given". The type test must come first, because get<std::string> throws on
// other types.
std::string stringMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// "12m ago" for an RFC 3339 time, or "" when it is not one.
std::string agoFrom(const std::string& rfc3339, World& world) {
  Result<TimePoint> at = TimePoint::parseRfc3339(rfc3339);
  if (!at) return {};
  return dispatcher::agoText(*at, world.now()) + " ago";
}

// The fix for a forge whose webhooks do not reach the relay.
std::string webhookFix(const DoctorOptions& opts) {
  return fmt::format(
      "In Forgejo (the repository's Settings > Webhooks) add a Forgejo webhook with the target URL {}/forgejo, "
      "the relay's secret, and the events Issue comments, Pull requests, Pull request comments and reviews, and "
      "Action runs; a relay on a private address also needs [webhook] ALLOWED_HOST_LIST = private (or the relay's "
      "host) in Forgejo's app.ini.",
      opts.relay);
}

bool ownHost(const DeliveryFacts& facts, const std::string& host) {
  return std::find(facts.ownHosts.begin(), facts.ownHosts.end(), host) != facts.ownHosts.end() ||
         host.starts_with("127.");
}

// The relay's registrations of this workstation, and among them the
// dispatcher's: a registration for the whole of --repo at a /wakeup URL on
// the dispatcher's port.
struct OwnRegistrations {
  // Every entry whose URL is on one of this workstation's hosts, whatever its repository, issue or
  // path; the relay queue check uses these.
  std::vector<const nlohmann::json*> all;
  // Usually a subset of `all`, but after the fallback in ownRegistrations it can hold entries on
  // other hosts that `all` lacks.
  std::vector<const nlohmann::json*> dispatcher;
};

OwnRegistrations ownRegistrations(const DoctorOptions& opts, const DeliveryFacts& facts) {
  OwnRegistrations own;
  if (!facts.registrations) return own;
  std::vector<const nlohmann::json*> elsewhere;  // the dispatcher's shape, another host
  for (const nlohmann::json& entry : *facts.registrations) {
    UrlHost at = urlHost(stringMember(entry, "url"));
    // Port 0 marks a URL that could not be read. Such an entry must go before the port comparison
    // below, since dispatcherPort is also 0 when --dispatcher-url could not be read and the two
    // would match.
    if (at.port == 0) continue;
    const bool mine = ownHost(facts, at.host);
    if (mine) own.all.push_back(&entry);
    const nlohmann::json* issue = member(entry, "issue");
    // An entry covers the whole repository when its issue is absent or 0 and it names no branch.
    // One with issue 12 can still count in `all`, but is never taken for the dispatcher's.
    const bool wildcard = (issue == nullptr || (issue->is_number_integer() && issue->get<int64_t>() == 0)) &&
                          stringMember(entry, "branch").empty();
    if (wildcard && at.port == facts.dispatcherPort && at.path == "/wakeup" &&
        sameRepo(stringMember(entry, "repo"), opts.repo)) {
      (mine ? own.dispatcher : elsewhere).push_back(&entry);
    }
  }
  // A dispatcher that registers under a name of its own (--url) is not seen
  // under this workstation's addresses: one dispatcher serves a repository,
  // so its registration is the one of that shape.
  if (own.dispatcher.empty()) own.dispatcher = std::move(elsewhere);
  return own;
}

// 1, 0, or nothing when the metric is not served.
std::optional<int64_t> metric(const DeliveryFacts& facts, std::string_view name) {
  // Nothing comes back both when the page was not read and when it lacks the metric, so callers
  // test facts.metrics first to give the right reason. Counters pass through here too, so the
  // value can exceed 1.
  if (!facts.metrics) return std::nullopt;
  return dispatcher::sampleValue(*facts.metrics, name);
}

}  // namespace

UrlHost urlHost(const std::string& url) {
  UrlHost out;
  std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return out;
  const std::string kind = url.substr(0, scheme);
  if (kind != "http" && kind != "https") return out;
  std::string rest = url.substr(scheme + 3);
  std::size_t slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  // Without a query or fragment the inner search gives npos, and the huge count that results makes
  // substr run to the end.
  out.path = slash == std::string::npos ? "/" : rest.substr(slash, rest.find_first_of("?#", slash) - slash);
  // User info has to go before the search for a colon: in "user:pw@host" the colon would otherwise
  // split off "pw@host" as the port.
  if (std::size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string port;
  // Brackets are handled before the plain colon search, because an IPv6 address contains colons
  // itself: "[::1]" would be split into "[:" and "1]".
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) return out;
    out.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string::npos) {
    out.host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    out.host = authority;
  }
  if (out.host.empty()) return out;
  if (port.empty()) {
    out.port = kind == "https" ? 443 : 80;
  } else if (port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos) {
    // The tests for length and digits keep stoi from throwing, as its input is at most 99999. The
    // range test then turns 0 and values such as 70000 into 0, the mark of an unusable URL.
    int n = std::stoi(port);
    out.port = n >= 1 && n <= 65535 ? n : 0;
  }
  return out;
}

// A service reported as down is not asked at all, so no kCheckTimeout is spent on it and its facts
// get a plain reason.
DeliveryFacts gatherDeliveryFacts(const DoctorOptions& opts, World& world, bool relayUp, bool dispatcherUp) {
  DeliveryFacts facts;
  facts.ownHosts = {"localhost", "::1"};
  if (world.lanAddress) {
    // A failed lookup is passed over: registrations under the LAN address then do not count as
    // this workstation's, though the dispatcher's can still be found by its shape.
    if (Result<std::string> ip = world.lanAddress(); ip) facts.ownHosts.push_back(*ip);
  }
  const UrlHost dispatcherAt = urlHost(opts.dispatcherUrl);
  facts.dispatcherPort = dispatcherAt.port;
  // The host given in --dispatcher-url counts as this workstation's own, even if it is another
  // name or address.
  if (!dispatcherAt.host.empty()) facts.ownHosts.push_back(dispatcherAt.host);

  if (relayUp) {
    Result<nlohmann::json> health = getJson(world, opts.relay + "/healthz", kServiceReplyBytes);
    if (health && health->is_object()) {
      facts.relayHealth = std::move(*health);
    } else {
      // Two cases end here, JSON of the wrong type and a failed request, and only the second has
      // an error to quote.
      facts.relayHealthWhy = health ? "the relay's /healthz is not a JSON object" : health.error().message();
    }
    // Read independently of /healthz, so a failure of one leaves the checks that rest on the other
    // intact.
    Result<nlohmann::json> regs = getJson(world, opts.relay + "/registrations", kRegistrationsReplyBytes);
    if (regs && regs->is_array()) {
      facts.registrations = std::move(*regs);
    } else {
      facts.registrationsWhy = regs ? "the relay's /registrations is not a JSON list" : regs.error().message();
    }
  } else {
    facts.relayHealthWhy = facts.registrationsWhy = "the relay is not reachable";
  }
  if (dispatcherUp) {
    Result<std::string> text = getText(world, opts.dispatcherUrl + "/metrics", kServiceReplyBytes);
    if (text) {
      facts.metrics = std::move(*text);
    } else {
      facts.metricsWhy = text.error().message();
    }
  } else {
    facts.metricsWhy = "the dispatcher is not answering";
  }
  return facts;
}

// Each path adds exactly one result for "relay registrations" and then one for "webhook", so the
// report keeps its lines whatever the relay answers.
std::vector<CheckResult> relayChecks(const DoctorOptions& opts, const DeliveryFacts& facts, World& world) {
  std::vector<CheckResult> out;
  if (!facts.relayHealth) {
    out.push_back(skipped("relay registrations", facts.relayHealthWhy));
    out.push_back(skipped("webhook", facts.relayHealthWhy));
    return out;
  }
  const nlohmann::json& health = *facts.relayHealth;
  // Kept for the webhook check too: there the mere presence of this key tells a relay that has had
  // no webhook from one that does not report them.
  const nlohmann::json* open = member(health, "registrations_open");
  if (open == nullptr || !open->is_boolean()) {
    out.push_back(skipped("relay registrations",
                          fmt::format("the relay does not say whether registering needs a token: {}", kOlderRelay)));
  } else if (open->get<bool>()) {
    out.push_back(warned("relay registrations",
                         "open: anyone who can reach the relay may register a URL and receive this repository's "
                         "events",
                         "Unless every host that reaches the relay is trusted, start it with --forgejo-url and "
                         "without --open-registrations, so that a registrant must show a Forgejo token that can "
                         "read the repository."));
  } else {
    out.push_back(pass("relay registrations", "a registrant must show a Forgejo token that can read the repository"));
  }

  const std::string last = stringMember(health, "last_webhook");
  if (!last.empty()) {
    const std::string ago = agoFrom(last, world);
    const nlohmann::json* signedHook = member(health, "last_webhook_signed");
    const std::string when = ago.empty() ? "at " + last : ago;
    const std::string lastSigned = stringMember(health, "last_signed_webhook");
    // This case must come before the plain unsigned one. If a signed webhook came 2h ago and an
    // unsigned one 5m ago, the set-up in Forgejo has been shown to work, so the check passes and
    // mentions both.
    if (signedHook != nullptr && signedHook->is_boolean() && !signedHook->get<bool>() && !lastSigned.empty()) {
      // Forgejo's signed webhooks arrive; a later one without the secret may
      // be anyone's.
      const std::string signedAgo = agoFrom(lastSigned, world);
      out.push_back(pass("webhook", fmt::format("last signed webhook from Forgejo {}; a later one ({}) was not signed "
                                                "with the relay's secret and was refused",
                                                signedAgo.empty() ? "at " + lastSigned : signedAgo, when)));
    } else if (signedHook != nullptr && signedHook->is_boolean() && !signedHook->get<bool>()) {
      out.push_back(warned("webhook", fmt::format("the last webhook from Forgejo ({}) was not signed", when),
                           "Give the webhook in Forgejo the relay's secret (TOLVA_RELAY_SECRET or the relay's "
                           "--secret-file); a relay with a secret refuses unsigned deliveries."));
    } else {
      // Also reached when the relay does not say whether the last webhook was signed; its arrival
      // is then enough to pass.
      out.push_back(pass("webhook", fmt::format("last webhook from Forgejo {}", when)));
    }
  } else if (open != nullptr) {
    // This relay reports its webhooks, and has had none.
    out.push_back(warned("webhook", "no webhook from Forgejo yet", webhookFix(opts)));
  } else {
    out.push_back(skipped("webhook", fmt::format("the relay does not report the webhooks it receives: {}", kOlderRelay)));
  }
  return out;
}

// Adds one result for each of its four checks, in a fixed order. Each looks at the facts it needs
// itself, so unreadable metrics do not hide the relay queue, nor the other way round.
std::vector<CheckResult> deliveryChecks(const DoctorOptions& opts, const DeliveryFacts& facts, World& world,
                                        bool dispatcherUp) {
  std::vector<CheckResult> out;
  const std::optional<int64_t> acceptsUnsigned = metric(facts, "tolva_dispatcher_accepts_unsigned");
  const OwnRegistrations own = ownRegistrations(opts, facts);

  // Whether the relay signs what it delivers to the dispatcher.
  if (!facts.registrations) {
    out.push_back(skipped("signed deliveries", facts.registrationsWhy));
  } else if (own.dispatcher.empty()) {
    // A missing registration is a failure only for a dispatcher that is running; with a stopped
    // one it says nothing about the flags.
    if (!dispatcherUp) {
      out.push_back(skipped("signed deliveries", "the dispatcher is not answering"));
    } else {
      out.push_back(failed("signed deliveries",
                           fmt::format("the relay has no registration of the dispatcher for {} (a /wakeup URL on "
                                       "port {})",
                                       opts.repo, facts.dispatcherPort),
                           "Check that the dispatcher's --relay and --repo name this relay and repository, then "
                           "restart it (it registers when it starts)."));
    }
  } else {
    // One entry without a boolean "signed" makes the whole check a skip, even beside an unsigned
    // one. When all entries say, a single unsigned one rules out the pass.
    bool known = true, allSigned = true;
    std::string url;
    for (const nlohmann::json* entry : own.dispatcher) {
      const nlohmann::json* s = member(*entry, "signed");
      if (s == nullptr || !s->is_boolean()) {
        known = false;
        continue;
      }
      if (!s->get<bool>()) {
        allSigned = false;
        url = stringMember(*entry, "url");
      }
    }
    // Still empty when no entry was unsigned, so the first entry's URL is shown; front() is valid
    // because this branch has at least one entry.
    if (url.empty()) url = stringMember(*own.dispatcher.front(), "url");
    if (!known) {
      out.push_back(skipped("signed deliveries",
                            fmt::format("the relay does not say whether it signs deliveries: {}", kOlderRelay)));
    } else if (allSigned) {
      out.push_back(pass("signed deliveries", fmt::format("the relay signs its deliveries to {}", url)));
    } else if (acceptsUnsigned == 1) {
      out.push_back(warned("signed deliveries",
                           fmt::format("the relay does not sign its deliveries to {}; the dispatcher takes them "
                                       "because of --insecure-accept-unsigned",
                                       url),
                           "Use a relay that signs deliveries (tolva relay serve), then drop "
                           "--insecure-accept-unsigned."));
    } else {
      // Also reached when the metric could not be read, since an empty optional never equals 1.
      // That is why the text speaks of a dispatcher that checks signatures and does not claim that
      // this one does.
      out.push_back(failed("signed deliveries",
                           fmt::format("the relay's registration of {} has no key: its deliveries are not signed, "
                                       "and a dispatcher that checks signatures refuses them",
                                       url),
                           "Restart the dispatcher so that it registers again with its key; a relay that keeps no "
                           "keys needs an upgrade (or, for a third-party relay, --insecure-accept-unsigned)."));
    }
  }

  if (!facts.metrics) {
    out.push_back(skipped("unsigned deliveries", facts.metricsWhy));
  } else if (!acceptsUnsigned) {
    out.push_back(skipped("unsigned deliveries",
                          fmt::format("the dispatcher does not say whether it takes them: {}", kOlderDispatcher)));
  } else if (*acceptsUnsigned != 0) {
    out.push_back(warned("unsigned deliveries",
                         "the dispatcher runs with --insecure-accept-unsigned: whoever can reach it can make it "
                         "dispatch",
                         "Drop --insecure-accept-unsigned once the relay signs its deliveries."));
  } else {
    out.push_back(pass("unsigned deliveries", "the dispatcher refuses deliveries without a valid signature"));
  }

  // Events the relay holds back because it cannot reach this workstation.
  if (!facts.registrations) {
    out.push_back(skipped("relay queue", facts.registrationsWhy));
  } else if (own.all.empty()) {
    out.push_back(skipped("relay queue", "the relay has no registration of this workstation"));
  } else {
    bool known = false;
    std::vector<std::string> held;
    for (const nlohmann::json* entry : own.all) {
      const nlohmann::json* waiting = member(*entry, "waiting");
      if (waiting == nullptr || !waiting->is_number_integer()) continue;
      // One entry with a count is enough to make the answer known, and a count of 0 is an answer
      // too; only positive counts go into the list.
      known = true;
      const int64_t n = waiting->get<int64_t>();
      if (n <= 0) continue;
      const std::string oldest = stringMember(*entry, "oldest_waiting");
      const std::string ago = oldest.empty() ? "" : agoFrom(oldest, world);
      // With 3 waiting and a readable time this gives "3 event(s) for <url>, the oldest from 12m
      // ago"; with a missing or unreadable time the age is left out but the count still shows.
      held.push_back(fmt::format("{} event(s) for {}{}", n, stringMember(*entry, "url"),
                                 ago.empty() ? "" : ", the oldest from " + ago));
    }
    if (!known) {
      out.push_back(skipped("relay queue", fmt::format("the relay does not say what it holds: {}", kOlderRelay)));
    } else if (held.empty()) {
      out.push_back(pass("relay queue", fmt::format("nothing waiting for this workstation's {} registration(s)",
                                                    own.all.size())));
    } else {
      std::string detail = "the relay holds ";
      for (std::size_t i = 0; i < held.size(); ++i) detail += (i == 0 ? "" : "; ") + held[i];
      out.push_back(warned("relay queue", detail,
                           "The relay cannot deliver to this workstation: check that the service at that URL is "
                           "running and that the relay can reach this address (firewall, VPN; after a change of "
                           "address restart the service so that it registers again)."));
    }
  }

  // Requests that reached the dispatcher only through its catch-up.
  const std::optional<int64_t> caughtUp = metric(facts, "tolva_dispatcher_caught_up_total");
  if (!facts.metrics) {
    out.push_back(skipped("catch-up", facts.metricsWhy));
  } else if (!caughtUp) {
    out.push_back(skipped("catch-up", fmt::format("the dispatcher does not count catch-ups: {}", kOlderDispatcher)));
  } else if (*caughtUp > 0) {
    // The count runs from the dispatcher's start, so a single early catch-up keeps this warning
    // until a restart, even after the webhook works again.
    out.push_back(warned("catch-up",
                         fmt::format("{} request(s) reached the dispatcher only through its catch-up from Forgejo "
                                     "since it started: Forgejo could not reach the relay",
                                     *caughtUp),
                         webhookFix(opts)));
  } else {
    out.push_back(pass("catch-up", "no request needed the catch-up from Forgejo since the dispatcher started"));
  }
  return out;
}

}  // namespace tolva::doctor

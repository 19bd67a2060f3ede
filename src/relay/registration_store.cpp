/*
 * Keeps the relay's registrations in a vector guarded by mu_ and mirrors changes to the state
 * file. load() fills the vector from that file; add(), remove() and noteFailed() change it under
 * writeMu_, copy the result, release mu_ and then write the copy, so lookups do not wait for the
 * disk. Where both locks are held, writeMu_ is taken first, and a new method must keep that order.
 * A failed write undoes add() and remove(), but not a drop by noteFailed(). Failure times sit in
 * failingSince_ by URL and are not saved, so a restart begins them anew.
 */
#include "relay/registration_store.h"

#include <algorithm>

#include <fmt/format.h>

#include "support/atomic_file.h"
#include "relay/registration.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/own_file.h"

namespace tolva::relay {
namespace {

// The state file is a few hundred bytes per registration; anything much
// larger than the most registrations can take is not ours.
constexpr std::size_t kMaxStateBytes = 4u << 20;

// The key and token take no part, so the same four values sent with another key count as the same
// registration; add() has to look at the key separately.
bool sameRegistration(const AgentRegistration& a, const AgentRegistration& b) {
  return a.repo == b.repo && a.issue == b.issue && a.branch == b.branch && a.url == b.url;
}

}  // namespace

std::string encodeRegistrations(const std::vector<AgentRegistration>& registrations) {
  JsonWriter w;
  w.beginObject().key("registrations").beginArray();
  for (const AgentRegistration& r : registrations) w.raw(agentRegistrationJson(r));
  w.endArray().endObject();
  std::string text = w.take();
  text += '\n';
  return text;
}

Result<DecodedRegistrations> decodeRegistrations(std::string_view text) {
  Result<nlohmann::json> parsed = parseJson(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("expected a JSON object");
  const nlohmann::json* list = findKey(*parsed, "registrations");
  DecodedRegistrations out;
  // A missing or null list is an empty start, while a list of another type is an error for the
  // whole text.
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return fail("\"registrations\" is not an array");
  for (const nlohmann::json& entry : *list) {
    // Dumping the entry back to text puts it through the same decoding and checks as a
    // registration request's body.
    Result<AgentRegistration> r = decodeRegistration(entry.dump());
    if (!r) {
      out.skipped.push_back(r.error().message());
      continue;
    }
    r->token.clear();
    // Of two entries with the same four values the first is kept, even if their keys differ; the
    // later one is left out without a line in skipped.
    if (std::none_of(out.registrations.begin(), out.registrations.end(),
                     [&](const AgentRegistration& x) { return sameRegistration(x, *r); })) {
      out.registrations.push_back(std::move(*r));
    }
  }
  return out;
}

// Mode 0600 lets only the file's owner read and write the state file.
RegistrationStore::RegistrationStore(std::string path, Logger& logger, std::size_t maxRegistrations)
    : path_(std::move(path)), logger_(logger), max_(maxRegistrations),
      mode_(0600) {}

std::size_t RegistrationStore::load() {
  if (path_.empty()) return 0;
  Result<std::optional<std::string>> read = readOwnFile(path_, kMaxStateBytes);
  if (!read) {
    logger_.print("relay: load: ignoring {}: {}; starting empty", path_, read.error().message());
    return 0;
  }
  // A successful result holding no text is the missing file, which is not worth a log line.
  if (!*read) return 0;
  const std::string& text = **read;
  Result<DecodedRegistrations> decoded = decodeRegistrations(text);
  if (!decoded) {
    logger_.print("relay: load: ignoring {}: {}; starting empty", path_, decoded.error().message());
    return 0;
  }
  for (const std::string& why : decoded->skipped) {
    logger_.print("relay: load: skipped a registration: {}", why);
  }
  std::lock_guard lock(mu_);
  registrations_ = std::move(decoded->registrations);
  // A file with more than max_ entries loses those at its end: with a limit of 2, A, B, C becomes
  // A, B.
  if (registrations_.size() > max_) registrations_.resize(max_);
  return registrations_.size();
}

// The caller holds writeMu_, so snapshots reach the file in the order of the changes, and has
// released mu_, so readers go on during the write.
Status RegistrationStore::writeLocked(const std::vector<AgentRegistration>& snapshot) {
  if (path_.empty()) return ok();
  return writeFileAtomically(path_, encodeRegistrations(snapshot), mode_);
}

Result<RegistrationStore::Added> RegistrationStore::add(AgentRegistration registration) {
  registration.token.clear();
  std::lock_guard write(writeMu_);
  std::vector<AgentRegistration> snapshot;
  std::vector<AgentRegistration> before;
  Added added = Added::kNew;
  {
    std::lock_guard lock(mu_);
    const bool there = std::any_of(registrations_.begin(), registrations_.end(),
                                   [&](const AgentRegistration& r) { return sameRegistration(r, registration); });
    std::string urlKey;
    bool keyless = false;
    // Finds what the URL already carries: urlKey is a key in use for it, and keyless says that at
    // least one of its registrations has none.
    for (const AgentRegistration& r : registrations_) {
      if (r.url != registration.url) continue;
      if (r.key.empty()) keyless = true;
      else urlKey = r.key;
    }
    if (!urlKey.empty() && registration.key != urlKey) {
      // The same four values without a key change nothing; anything else
      // would be signed with a key its registrant never showed.
      if (there && registration.key.empty()) return Added::kExisting;
      return Added::kOtherKey;
    }
    // A first key for a URL removes all its keyless registrations, also those for other
    // repositories or branches. Three keyless ones and one keyed arrival leave one.
    const bool replacesKeyless = !registration.key.empty() && keyless;
    if (there && !replacesKeyless) return Added::kExisting;
    // Replacing an existing entry skips the limit, since at least one keyless entry goes for the
    // one that comes.
    if (!there && registrations_.size() >= max_) return Added::kFull;
    before = registrations_;
    if (replacesKeyless) {
      std::erase_if(registrations_, [&](const AgentRegistration& r) {
        return r.url == registration.url && r.key.empty();
      });
    }
    registrations_.push_back(registration);
    snapshot = registrations_;
  }
  if (Status st = writeLocked(snapshot); !st) {
    std::lock_guard lock(mu_);
    // Restoring the whole old list loses no other change, because writeMu_ has kept other writers
    // out since the copy was made. Readers may have seen the new entry in the meantime.
    registrations_ = std::move(before);
    return fail(st.error());
  }
  return added;
}

Result<bool> RegistrationStore::remove(const AgentRegistration& registration) {
  std::lock_guard write(writeMu_);
  std::vector<AgentRegistration> snapshot;
  std::vector<AgentRegistration> before;
  {
    std::lock_guard lock(mu_);
    before = registrations_;
    if (std::erase_if(registrations_, [&](const AgentRegistration& r) { return sameRegistration(r, registration); }) == 0) {
      return false;
    }
    snapshot = registrations_;
  }
  if (Status st = writeLocked(snapshot); !st) {
    std::lock_guard lock(mu_);
    registrations_ = std::move(before);
    return fail(st.error());
  }
  // Runs after the write has succeeded, so a removal that is undone keeps its failing time. Once
  // the URL's last registration is gone, a later one for it starts with a clean count.
  std::lock_guard lock(mu_);
  if (std::none_of(registrations_.begin(), registrations_.end(),
                   [&](const AgentRegistration& r) { return r.url == registration.url; })) {
    failingSince_.erase(registration.url);
  }
  return true;
}

std::vector<AgentRegistration> RegistrationStore::all() const {
  std::lock_guard lock(mu_);
  return registrations_;
}

std::size_t RegistrationStore::size() const {
  std::lock_guard lock(mu_);
  return registrations_.size();
}

bool RegistrationStore::hasUrl(const std::string& url) const {
  std::lock_guard lock(mu_);
  return std::any_of(registrations_.begin(), registrations_.end(),
                     [&](const AgentRegistration& r) { return r.url == url; });
}

std::string RegistrationStore::keyFor(const std::string& url) const {
  std::lock_guard lock(mu_);
  for (const AgentRegistration& r : registrations_) {
    if (r.url == url && !r.key.empty()) return r.key;
  }
  return {};
}

std::vector<std::string> RegistrationStore::targetsFor(const events::WakeupEvent& event) const {
  std::vector<std::string> urls;
  std::lock_guard lock(mu_);
  for (const AgentRegistration& r : registrations_) {
    if (!registrationMatches(r, event)) continue;
    if (std::find(urls.begin(), urls.end(), r.url) == urls.end()) urls.push_back(r.url);
  }
  return urls;
}

void RegistrationStore::noteDelivered(const std::string& url) {
  std::lock_guard lock(mu_);
  failingSince_.erase(url);
}

std::optional<RegistrationStore::Clock::time_point> RegistrationStore::failingSince(const std::string& url) const {
  std::lock_guard lock(mu_);
  auto it = failingSince_.find(url);
  if (it == failingSince_.end()) return std::nullopt;
  return it->second;
}

std::vector<AgentRegistration> RegistrationStore::noteFailed(const std::string& url, Clock::time_point now,
                                                             std::chrono::seconds maxFailing) {
  std::lock_guard write(writeMu_);
  std::vector<AgentRegistration> dropped;
  std::vector<AgentRegistration> snapshot;
  Clock::time_point since;
  {
    std::lock_guard lock(mu_);
    // try_emplace leaves an existing time alone, so since is the first failure after the last
    // success, not the latest failure.
    auto [it, fresh] = failingSince_.try_emplace(url, now);
    since = it->second;
    // The first failure never drops anything, even with a maxFailing of zero. With 24 h and a
    // first failure at 10:00, one at 09:59 the next day keeps the registrations and one at 10:00
    // drops them.
    if (fresh || now - since < maxFailing) return dropped;
    for (const AgentRegistration& r : registrations_) {
      if (r.url == url) dropped.push_back(r);
    }
    std::erase_if(registrations_, [&](const AgentRegistration& r) { return r.url == url; });
    failingSince_.erase(it);
    snapshot = registrations_;
  }
  // The URL may have no registrations left, for example after a removal while a delivery was under
  // way; then there is nothing to log or save.
  if (dropped.empty()) return dropped;
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(now - since).count();
  for (const AgentRegistration& r : dropped) {
    logger_.print("relay: dropped registration {}: deliveries have failed for {} h", loggedRegistration(r), hours);
  }
  // Dropping is not acknowledged to anyone: if the write fails, the next
  // change writes the file again, and a restart only brings the dropped ones back.
  if (Status st = writeLocked(snapshot); !st) logger_.print("relay: save: {}", st.error().message());
  return dropped;
}

}  // namespace tolva::relay

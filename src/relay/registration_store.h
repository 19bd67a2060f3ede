// The relay's registrations, kept in memory and in a state file that is
// replaced whole after every change, so that they outlive a restart: the
// program registers once per run and never renews.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clients/relay_client.h"
#include "events/wakeup_event.h"
#include "support/error.h"
#include "support/logger.h"

namespace tolva::relay {

// The most registrations kept; one more is refused.
inline constexpr std::size_t kMaxRegistrations = 1024;

class RegistrationStore {
 public:
  using Clock = std::chrono::system_clock;

  // An empty path keeps registrations in memory only.
  RegistrationStore(std::string path, Logger& logger, std::size_t maxRegistrations = kMaxRegistrations);
  RegistrationStore(const RegistrationStore&) = delete;
  RegistrationStore& operator=(const RegistrationStore&) = delete;

  const std::string& path() const { return path_; }

  // Reads the state file. A missing file is an empty start; a file that is
  // not this user's own regular file, or writable by others, or not readable
  // as registrations, is logged ("relay: load: ...") and left for the first
  // save to replace. Entries that fail the registration checks are skipped
  // with a log line. Returns how many were loaded.
  std::size_t load();

  enum class Added { kNew, kExisting, kOtherKey, kFull };
  // Adds a registration unless the same four values are already there, and
  // writes the file before returning. When the write fails the registration
  // is not kept and the error says why. Its token is never kept.
  // One URL, one receiver, one key: every registration of a URL is signed
  // with the same key, so a registration may never lend its key to another
  // registrant's. A keyed URL takes only registrations with its key
  // (kOtherKey otherwise: a key of another, or none); a key given for a URL
  // whose registrations have none replaces them, as those deliveries could
  // never be told from a stranger's.
  Result<Added> add(AgentRegistration registration);
  // Removes it (true when it was there), and writes the file.
  Result<bool> remove(const AgentRegistration& registration);

  std::vector<AgentRegistration> all() const;
  std::size_t size() const;
  bool hasUrl(const std::string& url) const;
  // The key deliveries to `url` are signed with; empty when none.
  std::string keyFor(const std::string& url) const;

  // The distinct URLs of the registrations that receive `event`, in
  // registration order: a listener registered twice for the same event
  // (its issue and its branch) gets it once.
  std::vector<std::string> targetsFor(const events::WakeupEvent& event) const;

  // Delivery outcomes for a URL. A success ends its failing time. A failure
  // starts it (if not already failing); once deliveries to the URL have
  // failed for `maxFailing`, every registration with that URL is dropped
  // with a log line, and the dropped ones are returned.
  void noteDelivered(const std::string& url);
  std::vector<AgentRegistration> noteFailed(const std::string& url, Clock::time_point now,
                                            std::chrono::seconds maxFailing);
  // Since when deliveries to the URL have been failing, if they are.
  std::optional<Clock::time_point> failingSince(const std::string& url) const;

 private:
  Status writeLocked(const std::vector<AgentRegistration>& snapshot);

  const std::string path_;
  Logger& logger_;
  const std::size_t max_;
  const unsigned mode_;

  std::mutex writeMu_;  // one change and its write at a time, in order
  mutable std::mutex mu_;
  std::vector<AgentRegistration> registrations_;
  std::map<std::string, Clock::time_point> failingSince_;
};

// The state file's text: {"registrations":[...]} with one compact record per
// registration, keys in the registration's field order.
std::string encodeRegistrations(const std::vector<AgentRegistration>& registrations);
// Reads that text; entries that do not decode are returned as errors beside
// the good ones, so one bad entry never hides the others.
struct DecodedRegistrations {
  std::vector<AgentRegistration> registrations;
  std::vector<std::string> skipped;  // why each bad entry was skipped
};
Result<DecodedRegistrations> decodeRegistrations(std::string_view text);

}  // namespace tolva::relay

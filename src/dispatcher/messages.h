// Every text the dispatcher sends: the messages to a slot's /wakeup
// (dispatch, stop, broadcast) and the acknowledgement comments on the forge.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "events/wakeup_event.h"
#include "support/error.h"

namespace tolva::dispatcher {

// The dispatch message: compact JSON with exactly the members dispatcher_url,
// event ("dispatch"), intent, issue, repo, title, user, in that order ("title"
// and "user" even when empty).
std::string dispatchMessage(const events::WakeupEvent& e, const std::string& intent, const std::string& selfUrl);

// The stop message: {"event":"stop","issue":N,"repo":"owner/name"}.
std::string stopMessage(const std::string& repo, int64_t issue);

// The message fanned out by POST /broadcast, from the bytes posted: a JSON
// object with "event" set to "broadcast" unless a member of exactly that key
// is present, re-encoded compactly with sorted keys and shortest numbers.
// Fails (the caller answers "invalid JSON") on anything but one JSON object;
// the literal null counts as an empty object.
Result<std::string> broadcastMessage(std::string_view body);

// Acknowledgements. A new assignment and a queued request handed over by a
// drain say the same.
std::string pickedUpAck(const std::string& slot, const std::string& intent);
std::string followUpAck(const std::string& slot, const std::string& intent);
std::string queueUpdateAck(const std::string& intent);
inline constexpr std::string_view kQueuedAck =
    "All slots are currently busy \u2014 your request has been queued and will be picked up when one "
    "becomes available.";
inline constexpr std::string_view kStopAck = "Stopping work on this issue.";

}  // namespace tolva::dispatcher

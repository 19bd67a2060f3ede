// Slot assignment: the dispatch message that tells a slot to start on a request.
#pragma once

#include <string>

#include "dispatcher/wakeup_event.h"

namespace tolva::dispatcher {

// The dispatch message: compact JSON with exactly the members dispatcher_url,
// event ("dispatch"), intent, issue, repo, title, user, in that order ("title"
// and "user" even when empty).
std::string dispatchMessage(const WakeupEvent& e, const std::string& intent,
                            const std::string& selfURL);

}  // namespace tolva::dispatcher

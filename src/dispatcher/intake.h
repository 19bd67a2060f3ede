// Event intake at /wakeup.
#pragma once

#include <string>
#include <string_view>

#include "events/claude_command.h"
#include "events/event_kinds.h"
#include "events/wakeup_event.h"

namespace tolva::dispatcher {

// A delivery decoded once, with its kind and the /claude command of its
// comment (none unless the kind carries one). The quick answer on the I/O thread
// leaves it in the request's hand-over for the handler on the worker.
struct DecodedWakeup {
  events::WakeupEvent event;
  events::EventKind kind = events::EventKind::kUnknown;
  events::ClaudeCommand command;
};
DecodedWakeup withCommand(events::WakeupEvent event);

// Whether handling the event may wait for the dispatcher's lock or call a
// slot or Forgejo (the kind's row says when). Anything else is answered at
// once, on the server's I/O thread.
bool eventMayWait(const DecodedWakeup& d);

// Replaces an empty intent.
inline constexpr const char* kNoInstructions = "(no specific instructions)";

}  // namespace tolva::dispatcher

// Event intake at /wakeup and the /claude command grammar.
#pragma once

#include <string>
#include <string_view>

namespace tolva::dispatcher {

struct ClaudeCommand {
  bool found = false;  // the comment holds a /claude command
  bool stop = false;   // "/claude stop" or "/claude cancel" (any letter case)
  std::string intent;  // the work request's intent, possibly empty
};

// The first "/claude" (any letter case) of the comment; the intent is the
// rest of its line, or the first non-blank line after it, trimmed.
ClaudeCommand parseClaudeCommand(std::string_view comment);

struct WakeupEvent;

// Whether handling the event may wait for the dispatcher's lock or call a
// slot or Forgejo: a /claude comment and a closed pull request. Anything else
// is answered at once, on the server's I/O thread.
bool eventMayWait(const WakeupEvent& e);

// Replaces an empty intent.
inline constexpr const char* kNoInstructions = "(no specific instructions)";

}  // namespace tolva::dispatcher

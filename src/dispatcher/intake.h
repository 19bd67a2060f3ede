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

// Whether a delivery to /wakeup with this method and body is answered without
// the dispatcher's lock and without calling a slot or Forgejo: anything but a
// /claude comment or a closed pull request (a bad request included).
bool wakeupAnswersAtOnce(std::string_view method, std::string_view body);

// Replaces an empty intent.
inline constexpr const char* kNoInstructions = "(no specific instructions)";

}  // namespace tolva::dispatcher

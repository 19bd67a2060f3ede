// The /claude command grammar of a comment (or of any text that carries one,
// such as a review's body).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolva::events {

struct ClaudeCommand {
  bool found = false;  // the text holds a /claude command
  bool stop = false;   // "/claude stop" or "/claude cancel" (any letter case)
  std::string intent;  // the work request's intent, possibly empty
};

// The position of the first "/claude" (letters in any case), or npos.
std::size_t findClaude(std::string_view s);

// The first "/claude" (any letter case) of the text; the intent is the rest
// of its line, or the first non-blank line after it, trimmed.
ClaudeCommand parseClaudeCommand(std::string_view comment);

}  // namespace tolva::events

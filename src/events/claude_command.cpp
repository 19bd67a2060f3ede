#include "events/claude_command.h"

#include "support/text.h"

namespace tolva::events {

// Only ASCII letters can match: no other character folds to one of the
// letters of "claude".
std::size_t findClaude(std::string_view s) {
  static constexpr std::string_view kWord = "/claude";
  if (s.size() < kWord.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + kWord.size() <= s.size(); ++i) {
    std::size_t k = 0;
    while (k < kWord.size() && lowerCase(s[i + k]) == kWord[k]) ++k;
    if (k == kWord.size()) return i;
  }
  return std::string_view::npos;
}

ClaudeCommand parseClaudeCommand(std::string_view comment) {
  ClaudeCommand cmd;
  std::size_t at = findClaude(comment);
  if (at == std::string_view::npos) return cmd;
  cmd.found = true;
  std::string_view rest = trimSpace(comment.substr(at + 7));
  if (std::size_t nl = rest.find('\n'); nl != std::string_view::npos) rest = rest.substr(0, nl);
  rest = trimSpace(rest);
  // Lower-casing can only turn an ASCII letter into "stop" or "cancel": no
  // other character lower-cases to one of their letters.
  std::string lowered = lowerCase(std::string(rest));
  if (lowered == "stop" || lowered == "cancel") {
    cmd.stop = true;
    return cmd;
  }
  cmd.intent = std::string(rest);
  return cmd;
}

}  // namespace tolva::events

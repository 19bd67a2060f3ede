// The dispatcher's /wakeup body: the event decoder, then the /claude grammar
// on the comment.
//
// Properties:
// - a decoded event written back and decoded again gives the same event, and
//   writing that gives the same bytes (decode -> write -> decode is stable);
// - the grammar, on the comment and on the raw input: an intent never holds a
//   line break, has no surrounding white space and is part of the comment; a
//   stop command has no intent; without "/claude" nothing is found.
#include <cstddef>
#include <cstdint>
#include <string>

#include "events/claude_command.h"
#include "events/wakeup_event.h"
#include "fuzz_check.h"
#include "support/json_writer.h"

namespace {

using tolva::events::ClaudeCommand;
using tolva::events::WakeupEvent;

std::string written(const WakeupEvent& e) {
  tolva::JsonWriter w;
  tolva::events::writeWakeupEvent(w, e);
  return w.take();
}

bool sameEvent(const WakeupEvent& a, const WakeupEvent& b) {
  return a.event == b.event && a.repo == b.repo && a.issue == b.issue && a.title == b.title &&
         a.user == b.user && a.comment == b.comment && a.branch == b.branch &&
         a.status == b.status && a.commentId == b.commentId;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void checkGrammar(std::string_view comment) {
  ClaudeCommand cmd = tolva::events::parseClaudeCommand(comment);
  FUZZ_CHECK(cmd.intent.find('\n') == std::string::npos, cmd.intent);
  if (!cmd.intent.empty()) {
    FUZZ_CHECK(!isSpace(cmd.intent.front()) && !isSpace(cmd.intent.back()), cmd.intent);
    FUZZ_CHECK(comment.find(cmd.intent) != std::string_view::npos, cmd.intent);
  }
  if (cmd.stop) FUZZ_CHECK(cmd.found && cmd.intent.empty(), cmd.intent);
  if (!cmd.found) FUZZ_CHECK(!cmd.stop && cmd.intent.empty(), cmd.intent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tolva::fuzz::asText(data, size);
  checkGrammar(text);

  tolva::Result<WakeupEvent> event = tolva::events::decodeWakeupEvent(text);
  if (!event) return 0;
  checkGrammar(event->comment);

  std::string first = written(*event);
  tolva::Result<WakeupEvent> again = tolva::events::decodeWakeupEvent(first);
  FUZZ_CHECK(again.has_value(), first + " -> " + (again ? "" : again.error().message()));
  FUZZ_CHECK(sameEvent(*event, *again), first + " -> " + written(*again));
  FUZZ_CHECK(written(*again) == first, first + " -> " + written(*again));
  return 0;
}

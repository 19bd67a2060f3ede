/*
 * Turns the raw name=URL strings into slot configs in the given order and stops at the first
 * malformed one, so a caller gets the whole list or an error.
 */
#include "dispatcher/slot_flags.h"

#include <fmt/format.h>

#include "support/http_client.h"
#include "support/quote.h"

namespace tolva::dispatcher {

Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values) {
  std::vector<SlotConfig> slots;
  for (const std::string& value : values) {
    size_t eq = value.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
      return fail(fmt::format("invalid --slot {}: expected name=URL", quote(redactedUrl(value))));
    }
    slots.push_back(SlotConfig{value.substr(0, eq), value.substr(eq + 1)});
  }
  return slots;
}

}  // namespace tolva::dispatcher

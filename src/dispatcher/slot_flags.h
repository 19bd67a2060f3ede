// The --slot name=URL values of `dispatcher run`.
#pragma once

#include <string>
#include <vector>

#include "support/error.h"

namespace tolva::dispatcher {

// One configured slot. The name is the key of the slot table and is compared
// exactly with the name a slot's listener reports; the URL is the listener's
// base URL, to which "/healthz" or "/wakeup" is appended as it is.
struct SlotConfig {
  std::string name;
  std::string url;
};

// Splits each value at its first "=" (the URL may hold more); a value without
// "=", or with an empty name or URL, fails with
// "invalid --slot %q: expected name=URL". Nothing is trimmed. The URL must be
// http:// or https:// with a host, and each name may come once: a second
// value of a name fails with "duplicate --slot name %q" rather than replace
// the first slot unseen.
Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values);

}  // namespace tolva::dispatcher

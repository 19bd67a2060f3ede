/*
 * Turns the --slot values into slot configurations in the order given, stopping at the first value
 * that is malformed, lacks a usable URL or repeats a name.
 */
#include "dispatcher/slot_flags.h"

#include <fmt/format.h>

#include <set>

#include "support/http_client.h"
#include "support/quote.h"

namespace tolva::dispatcher {
namespace {

// "http://" or "https://", then a host (after any user information) before
// the port, path, query or fragment.
bool httpUrlWithHost(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // An IPv6 host is cut at its bracket, since its own colons would mislead the port search:
  // "[::1]:80" gives "[::1]". Without a "]", npos + 1 wraps to 0 and the empty host is refused.
  std::string_view host = authority.starts_with("[") ? authority.substr(0, authority.find(']') + 1)
                                                      : authority.substr(0, authority.rfind(':'));
  return !host.empty() && host != "[]" && host.find_first_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values) {
  std::vector<SlotConfig> slots;
  std::set<std::string> names;
  for (const std::string& value : values) {
    size_t eq = value.find('=');
    // The last test catches "name=", where nothing follows the first "=".
    if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
      return fail(fmt::format("invalid --slot {}: expected name=URL", quote(redactedUrl(value))));
    }
    SlotConfig slot{value.substr(0, eq), value.substr(eq + 1)};
    if (!httpUrlWithHost(slot.url)) {
      return fail(fmt::format("invalid --slot {}: the URL must be http:// or https:// with a host",
                              quote(redactedUrl(value))));
    }
    // A second value of a name would silently replace the first slot.
    if (!names.insert(slot.name).second) return fail(fmt::format("duplicate --slot name {}", quote(slot.name)));
    slots.push_back(std::move(slot));
  }
  return slots;
}

}  // namespace tolva::dispatcher

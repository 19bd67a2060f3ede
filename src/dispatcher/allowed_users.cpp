/*
 * Checks a login name against a list of allowed ones.
 */
#include "dispatcher/allowed_users.h"

#include "support/text.h"

namespace tolva::dispatcher {

bool loginAllowed(const std::vector<std::string>& allowed, std::string_view login) {
  if (allowed.empty()) return true;
  // Comes second: an empty list admits even an empty login.
  if (login.empty()) return false;
  for (const std::string& a : allowed) {
    if (equalsIgnoreCase(a, login)) return true;
  }
  return false;
}

}  // namespace tolva::dispatcher

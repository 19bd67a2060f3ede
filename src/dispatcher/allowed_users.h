// Who may give the dispatcher /claude commands (`dispatcher run --allow-user`).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolva::dispatcher {

// True when `allowed` is empty (everyone may), or when `login` is one of its
// logins. Logins compare ignoring the case of ASCII letters, as Forgejo's do:
// it keeps user names unique regardless of case and signs "Alice" in as
// "alice". An empty login is never allowed by a non-empty list.
bool loginAllowed(const std::vector<std::string>& allowed, std::string_view login);

}  // namespace tolva::dispatcher

// Repository names as they enter Forgejo API paths: "owner/name", nothing else.
#pragma once

#include <string_view>

#include "support/error.h"

namespace tolva {

// True for "owner/name": exactly two non-empty segments of ASCII letters,
// digits, '-', '_' and '.', neither of them "." or "..".
bool isValidRepoName(std::string_view repo);

// ok for a valid name; otherwise the error
//   invalid repository "<repo>": expected owner/name
// (the name in %q form, so control characters show).
Status checkRepoName(std::string_view repo);

// True for a name that can be a Forgejo user name as one path segment:
// ASCII letters, digits, '-', '_' and '.', not empty, not "." or "..".
bool isValidUserName(std::string_view login);

}  // namespace tolva

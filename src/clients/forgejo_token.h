// Finding the Forgejo API token: FORGEJO_TOKEN, else the tea CLI's
// configuration under the home directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/world.h"
#include "support/error.h"

namespace tolva {

// The token for `host` (a bare host name; a port or path left in it matches
// nothing), or "no token found; set FORGEJO_TOKEN or configure tea".
Result<std::string> resolveToken(const World& world, const std::string& host);

// The token of the first tea login whose URL's host name is exactly `host`
// (even when that token is empty), or "" when none matches. HOME comes from
// the world's environment. Files that are missing, unreadable or not a valid
// configuration are passed over.
std::string tokenFromTeaConfig(const World& world, const std::string& host);

// The tea login that tokenFromTeaConfig takes its token from: the file, the
// login's name (may be empty) and its token.
struct TeaLoginMatch {
  std::string file;
  std::string name;
  std::string token;
};
std::optional<TeaLoginMatch> teaLoginFor(const World& world, const std::string& host);

// The host part that the services hand to the token lookup for a Forgejo URL:
// the URL without a leading "https://", then without a leading "http://"; a
// port or path stays.
std::string tokenHost(std::string url);

// The same lookup in the text of one configuration file: the matching login's
// token, or nullopt when no login matches or the text is not a valid
// configuration. Never throws.
std::optional<std::string> tokenFromTeaConfigText(const std::string& text, const std::string& host);

// The host name of a URL as tea stores it: the authority's host without user
// information, port or the brackets of an IPv6 literal, percent-escapes
// decoded; a URL with malformed escapes or host characters does not parse. Empty for a URL without "//"
// authority; nullopt when the text does not parse as a URL.
std::optional<std::string> urlHostName(std::string_view rawURL);

}  // namespace tolva

// URLs as the program reads them from outside (tea's login URLs): the one
// parser of the project for taking a URL apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolva {

// The host name of a URL: the authority's host without user information,
// port or the brackets of an IPv6 literal, percent-escapes decoded; a URL with
// malformed escapes or host characters does not parse. Empty for a URL
// without "//" authority; nullopt when the text does not parse as a URL.
std::optional<std::string> urlHostName(std::string_view rawUrl);

// The port a URL names, else its scheme's default (80 for http, 443 for
// https); nullopt when it has no host, names no valid port and has another
// scheme, or does not parse.
std::optional<uint16_t> urlPort(std::string_view rawUrl);

// Whether `text` is written as a URL: a scheme followed by "://".
bool looksLikeUrl(std::string_view text);

// Escapes text as a URL query component: letters, digits and "-_.~" stay, a
// blank becomes "+", every other byte "%XX" (upper-case hex).
std::string queryEscape(std::string_view s);

}  // namespace tolva

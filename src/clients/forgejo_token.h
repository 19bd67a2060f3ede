// Finding the Forgejo API token: FORGEJO_TOKEN, else the tea CLI's
// configuration under the home directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/world.h"
#include "support/error.h"

namespace tolva {

// A token and where it came from.
struct ResolvedToken {
  std::string token;
  std::string login;      // the tea login's name; empty for FORGEJO_TOKEN
  bool insecure = false;  // the tea login is marked "insecure: true"
};

// The token for `host` (a bare host name; a port or path left in it matches
// nothing): FORGEJO_TOKEN when set and not empty, else the tea configuration's
// (lookUpTeaLogin). Errors: "no token found; set FORGEJO_TOKEN or configure
// tea"; a login whose token tea keeps outside the file, or whose OAuth token
// has expired, gets an error that names it and says what to do. Warns on the
// world's standard error when the configuration file is readable by others.
Result<ResolvedToken> resolveTokenWithSource(const World& world, const std::string& host);
Result<std::string> resolveToken(const World& world, const std::string& host);

// tea's configuration file, the one tea itself uses: $XDG_CONFIG_HOME/tea/config.yml
// (when set and absolute), else ~/.config/tea/config.yml (Linux) or
// ~/Library/Application Support/tea/config.yml (macOS); and ~/.tea/tea.yml
// only when that file does not exist. "" without HOME and XDG_CONFIG_HOME.
std::string teaConfigFile(const World& world);

// What the configuration says about `host`: the first login whose URL's host
// name is exactly `host` and that has a token that has not expired
// ("token_expiry", Unix seconds, checked against the world's clock). Logins
// without a token (kept in the system keyring) and expired ones do not end the
// search; the first of them is reported when nothing usable follows. A file
// that is missing, unreadable or not a valid configuration gives kNoLogin.
struct TeaLookup {
  enum class Problem { kNone, kNoLogin, kTokenElsewhere, kExpired };
  Problem problem = Problem::kNoLogin;
  std::string file;   // the file read ("" when there is none to read)
  std::string login;  // the login's "name"
  std::string token;
  bool insecure = false;
  int64_t expiry = 0;
};
TeaLookup lookUpTeaLogin(const World& world, const std::string& host);

// The usable token of lookUpTeaLogin, or "".
std::string tokenFromTeaConfig(const World& world, const std::string& host);

// The same in the text of one configuration file, without the expiry check:
// the first matching login's non-empty token, or nullopt when there is none or
// the text is not a valid configuration. Never throws.
std::optional<std::string> tokenFromTeaConfigText(const std::string& text, const std::string& host);

// "warning: <file> is readable by other users ..." on the world's standard
// error when group or others may read the file.
void warnIfReadableByOthers(const World& world, const std::string& file);

// A transport failure of TLS (certificate, handshake).
bool isTlsFailure(const Error& e);
// tolva never turns certificate checks off, whatever tea's "insecure" says: a
// TLS failure against a host whose token came from such a login names the
// login and points to SSL_CERT_FILE. Any other error comes back unchanged.
Error withInsecureLoginHint(Error cause, const ResolvedToken& source, const std::string& host);

// The host name of a URL as tea stores it: the authority's host without user
// information, port or the brackets of an IPv6 literal, percent-escapes
// decoded; a URL with malformed escapes or host characters does not parse. Empty for a URL without "//"
// authority; nullopt when the text does not parse as a URL.
std::optional<std::string> urlHostName(std::string_view rawUrl);

// The host part that the services hand to the token lookup for a Forgejo URL:
// the URL without a leading "https://", then without a leading "http://"; a
// port or path stays.
std::string tokenHost(std::string url);

}  // namespace tolva

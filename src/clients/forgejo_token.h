// Finding the Forgejo API token: FORGEJO_TOKEN, else the tea CLI's
// configuration under the home directory.
#pragma once

#include <string>

#include "cli/world.h"
#include "clients/tea_config.h"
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

// A transport failure of TLS (certificate, handshake).
bool isTlsFailure(const Error& e);
// tolva never turns certificate checks off, whatever tea's "insecure" says: a
// TLS failure against a host whose token came from such a login names the
// login and points to SSL_CERT_FILE. Any other error comes back unchanged.
Error withInsecureLoginHint(Error cause, const ResolvedToken& source, const std::string& host);

// The host part that the services hand to the token lookup for a Forgejo URL:
// the URL without a leading "https://", then without a leading "http://"; a
// port or path stays.
std::string tokenHost(std::string url);

}  // namespace tolva

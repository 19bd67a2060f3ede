/*
 * Takes the token from the environment first and only without one from the tea configuration,
 * turning each lookup outcome into a token or an error text. The login name and insecure mark
 * travel with the token in ResolvedToken, so that withInsecureLoginHint can later explain a TLS
 * failure.
 */
#include "clients/forgejo_token.h"

#include <fmt/format.h>

#include "clients/tea_config.h"
#include "support/quote.h"
#include "support/time_point.h"

namespace tolva {

Result<ResolvedToken> resolveTokenWithSource(const World& world, const std::string& host) {
  std::string token = world.env("FORGEJO_TOKEN");
  if (!token.empty()) return ResolvedToken{token, "", false};
  TeaLookup tea = lookUpTeaLogin(world, host);
  // Runs before the outcome is judged, so the warning also appears when the lookup then fails.
  warnIfReadableByOthers(world, tea.file);
  switch (tea.problem) {
    case TeaLookup::Problem::kNone:
      return ResolvedToken{tea.token, tea.login, tea.insecure};
    case TeaLookup::Problem::kTokenElsewhere:
      return fail(fmt::format(
          "no token found: tea login {} for {} keeps its token outside {} (in the system "
          "keyring); set FORGEJO_TOKEN or add a login with a token (tea login add --token)",
          quote(tea.login), host, tea.file));
    case TeaLookup::Problem::kExpired:
      return fail(fmt::format(
          "tea login {} for {}: its OAuth token expired at {}; refresh it with "
          "\"tea login oauth-refresh {}\" or set FORGEJO_TOKEN",
          quote(tea.login), host, TimePoint(tea.expiry, 0, 0).rfc3339(), tea.login));
    // Also the outcome for an empty host or a configuration that cannot be read or decoded.
    case TeaLookup::Problem::kNoLogin:
      break;
  }
  return fail("no token found; set FORGEJO_TOKEN or configure tea");
}

Result<std::string> resolveToken(const World& world, const std::string& host) {
  auto resolved = resolveTokenWithSource(world, host);
  if (!resolved) return fail(resolved.error());
  return resolved->token;
}

bool isTlsFailure(const Error& e) { return e.hasKind(ErrorKind::kTls); }

Error withInsecureLoginHint(Error cause, const ResolvedToken& source, const std::string& host) {
  // A token from FORGEJO_TOKEN has insecure false, so its errors pass through unchanged.
  if (!source.insecure || !isTlsFailure(cause)) return cause;
  return Error::wrapped(
      fmt::format("{} (tea login {} for {} is marked insecure, but tolva always verifies the "
                  "server's certificate: point SSL_CERT_FILE at the certificate authority that "
                  "signed it)",
                  cause.message(), quote(source.login), host),
      cause);
}

std::string tokenHost(std::string url) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (url.starts_with(scheme)) url.erase(0, scheme.size());
  }
  return url;
}

}  // namespace tolva

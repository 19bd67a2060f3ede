#include "clients/forge_address.h"

#include "build_settings.h"
#include "cli/flags.h"
#include "support/quote.h"
#include "support/url.h"

namespace tolva {

CLI::Option* addHostFlag(CLI::App* cmd, std::string& host) {
  host = settings::kDefaultForgejoHost;
  return addStringFlag(cmd, "host", host, "Forgejo hostname");
}

CLI::Option* addForgejoUrlFlag(CLI::App* cmd, std::string& url) {
  url = settings::kDefaultForgejoUrl;
  return addStringFlag(cmd, "forgejo-url", url, "Forgejo base URL");
}

Status checkHostFlag(const std::string& host) {
  if (looksLikeUrl(host)) {
    return fail("invalid --host " + quote(host) + ": expected a host name such as forge.example, not a URL");
  }
  bool plain = !host.empty();
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@' || c == '%') {
      plain = false;
    }
  }
  if (plain) return ok();
  return fail("invalid --host " + quote(host) +
              ": expected a host name such as forge.example, optionally with a port");
}

}  // namespace tolva

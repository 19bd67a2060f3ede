// The tea CLI's configuration: which file tea uses, and the login it holds
// for a host. Read only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/world.h"

namespace tolva {

// tea's configuration file, the one tea itself uses: $XDG_CONFIG_HOME/tea/config.yml
// (when set and absolute), else ~/.config/tea/config.yml (Linux) or
// ~/Library/Application Support/tea/config.yml (macOS); and ~/.tea/tea.yml
// only when that file does not exist. "" without HOME and XDG_CONFIG_HOME.
std::string teaConfigFile(const World& world);

// The largest configuration file read; a longer one is passed over as unreadable.
inline constexpr std::size_t kMaxTeaConfigBytes = 1024 * 1024;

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

}  // namespace tolva

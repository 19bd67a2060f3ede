// The workstation secret: 32 random bytes, as 64 lower-case hex digits and a
// newline, in a file only this user can read. It signs the calls between this
// user's tolva processes (the dispatcher and the slots' listeners), and the
// keys of the relay registrations are derived from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/world.h"
#include "support/error.h"

namespace tolva {

// $XDG_CONFIG_HOME/tolva/secret when XDG_CONFIG_HOME is set to an absolute
// path, else $HOME/.config/tolva/secret. Error when neither is set.
Result<std::string> workstationSecretPath(const World& world);

// The secret in the file, or nothing when there is no file yet. The file must
// be a regular file (not a link), owned by this user, readable and writable by
// nobody else, and hold 64 lower-case hex digits and a newline; otherwise the
// error names the path and says how to put it right.
Result<std::optional<std::string>> readWorkstationSecret(const World& world);

// The secret, made on first use: the directory with mode 0700 when missing,
// the file with mode 0600 and 32 bytes from /dev/urandom. Two processes that
// start at once end with the same secret. The refusals of
// readWorkstationSecret apply.
Result<std::string> loadWorkstationSecret(const World& world);

// The key of a relay registration: lower-case hex of HMAC-SHA256 keyed with
// the secret's text, over "tolva relay registration v1\n" + the registered URL.
std::string registrationKey(std::string_view secret, std::string_view registrationUrl);

}  // namespace tolva

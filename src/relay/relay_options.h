// The flags of `relay serve`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/world.h"
#include "support/error.h"

namespace tolva::relay {

struct ServeOptions {
  int64_t port = 18080;
  std::string listen = "0.0.0.0";
  std::string stateFile;
  bool stateFileGiven = false;  // "" given means: keep registrations in memory only
  std::string spoolFile;
  bool spoolFileGiven = false;  // else relay-spool beside the state file ("" state file: none)
  std::string secretFile;
  bool insecureUnsigned = false;
  std::vector<std::string> allowFrom;      // registration routes
  std::vector<std::string> hookAllowFrom;  // the webhook route
  std::string retryTimingForTests;         // "FIRST_MS,MAX_MS": the pauses between attempts (hidden)
};

Status runServe(const ServeOptions& opts, World& world);

// "FIRST_MS,MAX_MS" of --retry-timing-for-tests: the first pause after a
// failed attempt and the longest, both positive, the first not above the other.
Result<std::pair<int64_t, int64_t>> parseRetryTiming(std::string_view text);

// $XDG_STATE_HOME/tolva/relay.json, else ~/.local/state/tolva/relay.json.
Result<std::string> defaultStateFile(const World& world);
// relay-spool in the state file's directory; empty for an empty state file.
std::string defaultSpoolFile(const std::string& stateFile);

// The webhook secret: the file's first line when --secret-file is given
// (trailing white space removed), else TOLVA_RELAY_SECRET. Empty when neither.
Result<std::string> readSecret(const ServeOptions& opts, const World& world);

}  // namespace tolva::relay

// Headless Chromium as a child process, for the tests that load a page in a
// real browser. It reaches out to other hosts on its own, so it only ever
// runs inside a private network namespace the test makes
// (fakes/private_network.h).
#pragma once

#include <string>
#include <vector>

#include "fakes/tolva_process.h"

namespace tolva::testing {

// Where the Debian package puts the browser.
inline constexpr const char* kChromium = "/usr/bin/chromium";

// Why the browser cannot run here ("" when it can), for a GTEST_SKIP.
std::string chromiumUnavailable();

// Runs the browser headless on `url` with a profile (and HOME) of its own in
// `profile` and the `extra` arguments; what it printed. Killed after a minute.
ChildResult headlessChromium(const std::string& profile, const std::string& url,
                             const std::vector<std::string>& extra);

}  // namespace tolva::testing

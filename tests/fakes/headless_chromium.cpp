/*
 * Runs a browser once on one page and returns how that went, refusing with exit code -1 before
 * anything starts when outside a private network.
 */
#include "fakes/headless_chromium.h"

#include <unistd.h>

#include <chrono>

#include "fakes/private_network.h"

namespace tolva::testing {

std::string chromiumUnavailable() {
  // X_OK asks for execute permission, so a browser file that is present but not executable also
  // counts as unavailable.
  if (::access(kChromium, X_OK) != 0) return "chromium is not installed (Debian package chromium)";
  return "";
}

ChildResult headlessChromium(const std::string& profile, const std::string& url,
                             const std::vector<std::string>& extra) {
  if (!insidePrivateNetwork()) {
    ChildResult refused;
    refused.exitCode = -1;
    refused.err = "headless Chromium runs only inside a private network namespace (fakes/private_network.h)\n";
    return refused;
  }
  ChildOptions o;
  o.program = kChromium;
  o.args = {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions",
            "--disable-background-networking", "--user-data-dir=" + profile};
  // Extra arguments follow the seven fixed ones and the URL stays last.
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.args.push_back(url);
  o.env["HOME"] = profile;
  return runChild(o, std::chrono::seconds(60));
}

}  // namespace tolva::testing

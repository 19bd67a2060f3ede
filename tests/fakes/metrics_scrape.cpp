/*
 * Looks up one sample in a metrics text by an exact match at the start of a line, and feeds a
 * whole text to promtool in a child process.
 */
#include "fakes/metrics_scrape.h"

#include <unistd.h>

#include <sstream>

#include "fakes/tolva_process.h"

namespace tolva::testing {

std::optional<double> sampleValue(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The space must follow directly: "jobs" matches "jobs 3" and yields 3, but does not match
    // "jobs_total 3".
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return std::nullopt;
}

PromtoolVerdict promtoolCheck(const std::string& text) {
  PromtoolVerdict v;
  // The PATH search runs only when the usual location has no executable.
  if (::access("/usr/bin/promtool", X_OK) != 0 && runChild({.args = {"-c", "command -v promtool"}, .program = "sh"}).exitCode != 0) {
    v.skipped = "promtool is not installed (Debian package prometheus; scripts/bootstrap installs it)";
    return v;
  }
  ChildResult r = runChild({.args = {"check", "metrics"}, .stdinText = text, .program = "promtool"});
  v.exitCode = r.exitCode;
  v.output = r.out + r.err;
  return v;
}

}  // namespace tolva::testing

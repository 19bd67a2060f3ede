// Reading a service's GET /metrics in tests: one sample's value, and the
// verdict of `promtool check metrics` on the whole text.
#pragma once

#include <optional>
#include <string>

namespace tolva::testing {

// The value of the sample written exactly as `series` (name and labels as the
// exposition writes them, e.g. tolva_events_total{type="issue_comment"}), or
// nothing when the text has no such line.
std::optional<double> sampleValue(const std::string& text, const std::string& series);

struct PromtoolVerdict {
  std::string skipped;  // why it did not run (promtool missing), else ""
  int exitCode = -1;
  std::string output;
};
PromtoolVerdict promtoolCheck(const std::string& text);

}  // namespace tolva::testing

/*
 * Renders check results in the order given, as lines for a terminal or as one JSON document. The
 * "ok" field comes from allPassed, while runDoctor counts failures itself for the exit status;
 * both look for kFail alone and must stay in step.
 */
#include "doctor/report.h"

#include <fmt/format.h>

#include "support/json_writer.h"

namespace tolva::doctor {

// An empty list counts as passed.
bool allPassed(const std::vector<CheckResult>& checks) {
  for (const CheckResult& c : checks) {
    if (c.outcome == Outcome::kFail) return false;
  }
  return true;
}

std::string formatReport(const std::vector<CheckResult>& checks, bool colour) {
  // Only the mark is wrapped, so names and details stay plain text. The code is an ANSI colour
  // number: "32" puts ESC[32m before the mark and ESC[0m after it.
  auto paint = [colour](std::string_view text, const char* code) {
    return colour ? fmt::format("\x1b[{}m{}\x1b[0m", code, text) : std::string(text);
  };
  std::string out;
  for (const CheckResult& c : checks) {
    switch (c.outcome) {
      case Outcome::kPass:
        out += fmt::format("{} {}: {}\n", paint("\u2713", "32"), c.name, c.detail);
        break;
      case Outcome::kFail:
        out += fmt::format("{} {}: {}\n    {}\n", paint("\u2717", "31"), c.name, c.detail, c.fix);
        break;
      case Outcome::kWarn:
        out += fmt::format("{} {}: {}\n", paint("!", "33"), c.name, c.detail);
        // Unlike a failure, a warning without a fix gets no blank indented line.
        if (!c.fix.empty()) out += fmt::format("    {}\n", c.fix);
        break;
      case Outcome::kSkip:
        out += fmt::format("{} {}: skipped ({})\n", paint("-", "2"), c.name, c.detail);
        break;
    }
  }
  return out;
}

std::string formatReportJson(const std::vector<CheckResult>& checks) {
  JsonWriter w;
  w.beginObject();
  w.key("ok").boolean(allPassed(checks));
  w.key("checks").beginArray();
  for (const CheckResult& c : checks) {
    w.beginObject();
    w.key("name").string(c.name);
    // The last arm takes whatever is left, so a new Outcome would be reported as "skip" until it
    // gets an arm of its own.
    w.key("result").string(c.outcome == Outcome::kPass   ? "pass"
                           : c.outcome == Outcome::kFail ? "fail"
                           : c.outcome == Outcome::kWarn ? "warn"
                                                         : "skip");
    w.key("detail").string(c.detail);
    w.key("fix").string(c.fix);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return w.take() + "\n";
}

}  // namespace tolva::doctor

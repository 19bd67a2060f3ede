// How `tolva doctor` shows its checks: one line each, or one JSON document.
#pragma once

#include <string>
#include <vector>

#include "doctor/checks.h"

namespace tolva::doctor {

// "✓ name: detail", "✗ name: detail" with the fix indented below it,
// "! name: detail" with the fix below it (a warning), "- name: skipped (why)";
// colour only when asked.
std::string formatReport(const std::vector<CheckResult>& checks, bool colour);
// {"ok":bool,"checks":[{"name","result":"pass"|"fail"|"warn"|"skip","detail","fix"}]}
std::string formatReportJson(const std::vector<CheckResult>& checks);
// True when no check failed (skips and warnings do not count).
bool allPassed(const std::vector<CheckResult>& checks);

}  // namespace tolva::doctor

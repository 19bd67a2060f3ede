// How long a run took, as shown in the run table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ci/runs.h"
#include "support/time_point.h"

namespace tolva::ci {

// "-" when either stamp is unset, the two are equal, or the difference rounds
// to a negative number of seconds; otherwise "1h02m03s", "2m03s" or "45s".
std::string duration(const WorkflowRun& run);
std::string durationBetween(const TimePoint& created, const TimePoint& updated);
// The same in whole seconds; nullopt where the text is "-".
std::optional<int64_t> durationSeconds(const WorkflowRun& run);

}  // namespace tolva::ci

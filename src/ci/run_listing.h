// The run and task tables of `ci logs`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ci/runs.h"
#include "ci/tasks.h"

namespace tolva::ci {

inline constexpr std::size_t kRefMaxBytes = 14;
inline constexpr std::size_t kTitleMaxBytes = 40;

// `s` when it is at most `maxBytes` long, else its first maxBytes-1 bytes and
// "…". Counts and cuts bytes (a cut may split a multi-byte character).
std::string cutBytes(std::string_view s, std::size_t maxBytes);

// `s` padded on the right with blanks to `width` characters (each invalid
// UTF-8 byte counting as one); never cut.
std::string padRight(std::string_view s, std::size_t width);

// Header, a rule of 100 "-", one line per run: index, status, duration, ref
// (cut at 14 bytes), event, title (cut at 40 bytes).
void printRuns(std::ostream& out, const std::vector<WorkflowRun>& runs);
// Header, a rule of 60 "-", one line per task: id, status, name.
void printTaskList(std::ostream& out, const std::vector<CiTask>& tasks);

// The same listings as one JSON document each (compact, with a line break):
//   {"pr":N,"branch":"...","runs":[run...]}          (pr 0 without --pr)
//   {"run":run|null,"tasks":[{"id","name","status","run_number"}...]}
// where a run is {"id","index","status","ref","event","title","html_url",
// "created_at","updated_at","duration_seconds"} (duration null where the
// table shows "-"; an unknown time is 0001-01-01T00:00:00Z).
std::string runsJson(int64_t pr, const std::string& branch, const std::vector<WorkflowRun>& runs);
std::string tasksJson(const std::optional<WorkflowRun>& run, const std::vector<CiTask>& tasks);

}  // namespace tolva::ci

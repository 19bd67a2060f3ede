// The run and task tables of `ci logs`.
#pragma once

#include <cstddef>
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

}  // namespace tolva::ci

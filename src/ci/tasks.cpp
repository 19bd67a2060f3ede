#include "ci/tasks.h"

#include <fmt/format.h>

#include "support/json_reader.h"

namespace tolva::ci {
namespace {

// runNumber - kTaskRunWindow with two's-complement wrap-around, so that an
// extreme run number cannot overflow.
int64_t windowFloor(int64_t runNumber) {
  return static_cast<int64_t>(static_cast<uint64_t>(runNumber) -
                              static_cast<uint64_t>(kTaskRunWindow));
}

}  // namespace

Result<ciTask> decodeCiTask(const nlohmann::json& v) {
  ciTask t;
  if (auto st = requireRecord(v, "ciTask"); !st) return fail(st.error());
  for (Status st : {readField(getInt64(v, "id"), t.ID), readField(getString(v, "name"), t.Name),
                    readField(getInt64(v, "run_number"), t.RunNumber),
                    readField(getString(v, "head_branch"), t.HeadBranch),
                    readField(getString(v, "status"), t.Status),
                    readField(getString(v, "display_title"), t.DisplayTitle)}) {
    if (!st) return fail(st.error());
  }
  return t;
}

Result<std::vector<ciTask>> decodeTaskListing(const nlohmann::json& doc) {
  return decodeListing<ciTask>(doc, "main.ciTask", decodeCiTask);
}

Result<std::vector<ciTask>> tasksForRun(const forgejoClient& c, int64_t runNumber) {
  std::vector<ciTask> found;
  for (int page = 1; page <= kTaskPageLimit; ++page) {
    auto doc =
        c.get(fmt::format("repos/{}/actions/tasks?limit={}&page={}", c.repo, kTaskPageSize, page));
    if (!doc) return fail(doc.error());
    auto tasks = decodeTaskListing(*doc);
    if (!tasks) return fail(tasks.error());

    for (const auto& t : *tasks) {
      if (t.RunNumber == runNumber) found.push_back(t);
    }
    if (tasks->empty()) break;
    if (tasks->back().RunNumber < windowFloor(runNumber)) break;
    if (tasks->size() < static_cast<size_t>(kTaskPageSize)) break;
  }
  return found;
}

}  // namespace tolva::ci

/*
 * Pages through the repository's task listing and decodes its tasks. forEachTaskPage owns the
 * requests, the page limit and the end-of-listing test, while its callback looks at the tasks and
 * may stop the walk early. tasksForRun is such a callback plus a list of matches.
 */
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

Result<CiTask> decodeCiTask(const nlohmann::json& v) {
  CiTask t;
  if (auto st = requireRecord(v, "ciTask"); !st) return fail(st.error());
  for (Status st : {readField(getInt64(v, "id"), t.id), readField(getString(v, "name"), t.name),
                    readField(getInt64(v, "run_number"), t.runNumber),
                    readField(getString(v, "head_branch"), t.headBranch),
                    readField(getString(v, "status"), t.status),
                    readField(getString(v, "display_title"), t.displayTitle),
                    readField(getString(v, "event"), t.event)}) {
    if (!st) return fail(st.error());
  }
  return t;
}

Result<std::vector<CiTask>> decodeTaskListing(const nlohmann::json& doc) {
  return decodeListing<CiTask>(doc, "main.ciTask", decodeCiTask);
}

Status forEachTaskPage(const CiRepo& c,
                       const std::function<bool(const std::vector<CiTask>&)>& onPage) {
  int64_t seen = 0;
  for (int page = 1; page <= kTaskPageLimit; ++page) {
    auto doc =
        c.forge.get(fmt::format("repos/{}/actions/tasks?limit={}&page={}", c.repo, kTaskPageSize, page));
    if (!doc) return fail(doc.error());
    auto tasks = decodeTaskListing(*doc);
    if (!tasks) return fail(tasks.error());
    // The callback sees each decoded page before the end test, an empty one included, so it must
    // cope with no tasks. Its stop is a normal end, not an error.
    if (!onPage(*tasks)) break;
    seen += static_cast<int64_t>(tasks->size());
    if (listingEnded(seen, listingTotal(*doc), tasks->size(), kTaskPageSize)) break;
  }
  // Reaching the page limit also ends here, so success does not prove that the whole listing was
  // read.
  return ok();
}

Result<std::vector<CiTask>> tasksForRun(const CiRepo& c, int64_t runNumber) {
  std::vector<CiTask> found;
  Status walked = forEachTaskPage(c, [&](const std::vector<CiTask>& tasks) {
    for (const auto& t : tasks) {
      if (t.runNumber == runNumber) found.push_back(t);
    }
    // The emptiness test must come first, as back() needs an element. For run 250 the floor is
    // 150: a page ending at run 150 goes on, one ending at 149 stops.
    return tasks.empty() || tasks.back().runNumber >= windowFloor(runNumber);
  });
  if (!walked) return fail(walked.error());
  return found;
}

}  // namespace tolva::ci

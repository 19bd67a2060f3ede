/*
 * Reads Actions runs from the server and narrows them to a branch, a pull request or one run
 * number. The branch and pull-request queries go through newestRuns, which pages the run listing,
 * filters and sorts on the client, and turns to the task listing when the server has no run
 * listing. Both ways end in keepNewest, so their callers get the same order and limit. An error
 * from a request or a decoder ends the query without a partial list.
 */
#include "ci/runs.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <optional>
#include <set>

#include "support/json_reader.h"
#include "support/url.h"

namespace tolva::ci {
namespace {

using RunFilter = std::function<bool(const WorkflowRun&)>;

// Sorting has to come before the cut, as rows arrive in listing order: with `want` 2, runs 5, 9, 7
// become 9, 7. Rows equal in number and id keep their arrival order.
void keepNewest(std::vector<WorkflowRun>& runs, std::size_t want) {
  std::stable_sort(runs.begin(), runs.end(), [](const WorkflowRun& a, const WorkflowRun& b) {
    if (a.indexInRepo != b.indexInRepo) return a.indexInRepo > b.indexInRepo;
    return a.id > b.id;
  });
  if (runs.size() > want) runs.resize(want);
}

// Identity when merging lists: the id, or the run number for a row built from
// tasks (which carries no id).
int64_t runKey(const WorkflowRun& r) { return r.id != 0 ? r.id : r.indexInRepo; }

// One row per run number, in the order the task listing first names them.
Result<std::vector<WorkflowRun>> runsFromTasks(const CiRepo& c, const RunFilter& keep,
                                               std::size_t want) {
  std::vector<WorkflowRun> kept;
  std::set<int64_t> seen;
  Status walked = forEachTaskPage(c, [&](const std::vector<CiTask>& tasks) {
    for (const auto& t : tasks) {
      // A run that keep() turns down is entered in `seen` too, so its later tasks are skipped
      // without a second test. The first task listed thus decides for the whole run.
      if (!seen.insert(t.runNumber).second) continue;
      WorkflowRun r = runFromTask(t);
      if (keep(r)) kept.push_back(std::move(r));
    }
    // A rerun puts an old run's task ahead of newer runs' tasks: stop only
    // once the listing has passed below the newest `want` kept so far.
    if (kept.size() < want || tasks.empty()) return true;
    // nth_element reorders its range, so it works on a copy of the numbers. `want` must be at
    // least 1, or want - 1 wraps around.
    std::vector<int64_t> indices;
    for (const auto& r : kept) indices.push_back(r.indexInRepo);
    std::nth_element(indices.begin(), indices.begin() + static_cast<long>(want - 1), indices.end(),
                     std::greater<>());
    // With `want` 2 and runs 9, 4, 7 kept, the second highest is 7: a page ending at run 8 or 7
    // asks for the next one, a page ending at 6 stops the walk.
    return tasks.back().runNumber >= indices[want - 1];
  });
  if (!walked) return fail(walked.error());
  keepNewest(kept, want);
  return kept;
}

// The newest `want` runs of the listing with `query` (may be empty) for which
// keep() holds.
Result<std::vector<WorkflowRun>> newestRuns(const CiRepo& c, const std::string& query,
                                            const RunFilter& keep, std::size_t want) {
  std::vector<WorkflowRun> kept;
  // Whether every run so far matched and came newest first: then the server
  // filters and orders, and the first `want` are the answer.
  bool serverDidIt = true;
  // Starts at the maximum so that the first run cannot count as out of order. It carries over from
  // page to page, which checks the order across page borders as well.
  int64_t previous = INT64_MAX;
  int64_t seen = 0;
  for (int page = 1; page <= kRunPageLimit; ++page) {
    auto doc = c.forge.getUnlessMissing(fmt::format("repos/{}/actions/runs?{}{}limit={}&page={}", c.repo,
                                              query, query.empty() ? "" : "&", kRunPageSize, page));
    if (!doc) return fail(doc.error());
    if (!doc->has_value()) {
      // Only a missing first page means that there is no run listing. A later missing page just
      // ends the walk, and the runs collected so far are used.
      if (page == 1) return runsFromTasks(c, keep, want);
      break;
    }
    auto runs = decodeRunListing(**doc);
    if (!runs) return fail(runs.error());
    for (auto& r : *runs) {
      if (r.indexInRepo > previous) serverDidIt = false;
      previous = r.indexInRepo;
      if (keep(r)) {
        kept.push_back(std::move(r));
      } else {
        serverDidIt = false;
      }
    }
    // Counts the rows as listed, not as kept, because the total it is compared with covers the
    // listing before keep().
    seen += static_cast<int64_t>(runs->size());
    if (listingEnded(seen, listingTotal(**doc), runs->size(), kRunPageSize)) break;
    // With `want` 20, a first page of 50 matching runs in order is enough. One run that fails
    // keep() or breaks the order clears the flag for good, and the pages are then read to the
    // listing's end or the page limit.
    if (serverDidIt && kept.size() >= want) break;
  }
  keepNewest(kept, want);
  return kept;
}

}  // namespace

Result<WorkflowRun> decodeWorkflowRun(const nlohmann::json& v) {
  WorkflowRun r;
  if (auto st = requireRecord(v, "workflowRun"); !st) return fail(st.error());
  // The braced list performs all the reads, in order, before the loop looks at the first Status.
  // When several fields are bad, the error returned is therefore the first in list order.
  for (Status st :
       {readField(getInt64(v, "id"), r.id), readField(getInt64(v, "index_in_repo"), r.indexInRepo),
        readField(getString(v, "prettyref"), r.prettyRef),
        readField(getString(v, "title"), r.title), readField(getString(v, "status"), r.status),
        readField(getString(v, "event"), r.event), readField(getString(v, "html_url"), r.htmlUrl),
        readField(getTime(v, "created"), r.created), readField(getTime(v, "updated"), r.updated)}) {
    if (!st) return fail(st.error());
  }
  return r;
}

Result<std::vector<WorkflowRun>> decodeRunListing(const nlohmann::json& doc) {
  return decodeListing<WorkflowRun>(doc, "main.workflowRun", decodeWorkflowRun);
}

// A null document and an absent or null "head" are not errors: they leave the ref empty, which
// prBranch passes on as "".
Result<PrResponse> decodePrResponse(const nlohmann::json& doc) {
  PrResponse pr;
  if (doc.is_null()) return pr;
  if (auto st = requireRecord(doc, "prResponse"); !st) return fail(st.error());
  const nlohmann::json* head = findKey(doc, "head");
  if (head == nullptr || head->is_null()) return pr;
  if (auto st = requireRecord(*head, "prHead"); !st) return fail(st.error());
  if (auto st = readField(getString(*head, "ref"), pr.head.ref); !st) return fail(st.error());
  if (auto st = readField(getString(*head, "label"), pr.head.label); !st) return fail(st.error());
  return pr;
}

Result<std::vector<WorkflowRun>> runsForBranch(const CiRepo& c, const std::string& branch) {
  return newestRuns(
      c, "ref=" + queryEscape("refs/heads/" + branch),
      [&branch](const WorkflowRun& r) { return r.prettyRef == branch; }, kBranchRunCount);
}

Result<std::vector<WorkflowRun>> runsForPr(const CiRepo& c, int64_t pr,
                                           const std::string& branch) {
  auto branchRuns = runsForBranch(c, branch);
  if (!branchRuns) return fail(branchRuns.error());
  // No filter here, so a server that lists newest first in full pages is done after one page of
  // 50.
  auto recent = newestRuns(
      c, "", [](const WorkflowRun&) { return true; }, kRecentRunCount);
  if (!recent) return fail(recent.error());

  const std::string tag = fmt::format("#{}", pr);
  std::vector<WorkflowRun> result = std::move(*branchRuns);
  std::set<int64_t> seen;
  // Entering the branch's runs first keeps a run found by both queries from being listed twice.
  // The result is not sorted again: the "#<pr>" runs follow the branch's even when they are newer.
  for (const auto& r : result) seen.insert(runKey(r));
  for (auto& r : *recent) {
    if (r.prettyRef == tag && seen.insert(runKey(r)).second) result.push_back(std::move(r));
  }
  return result;
}

Result<WorkflowRun> runByIndex(const CiRepo& c, int64_t index,
                               const std::vector<CiTask>& tasksOfRun) {
  auto doc = c.forge.getUnlessMissing(
      fmt::format("repos/{}/actions/runs?run_number={}&limit=1&page=1", c.repo, index));
  if (!doc) return fail(doc.error());
  if (!doc->has_value()) {
    if (tasksOfRun.empty()) return fail(fmt::format("run {} not found", index));
    return runFromTask(tasksOfRun.front());
  }
  auto runs = decodeRunListing(**doc);
  if (!runs) return fail(runs.error());
  for (auto& r : *runs) {
    // A server that ignores run_number may answer with another run, hence the comparison. `r` is a
    // reference into the list, so the move is spelled out to avoid a copy.
    if (r.indexInRepo == index) return std::move(r);
  }
  return fail(fmt::format("run {} not found", index));
}

// The id stays 0, which is what makes runKey use the run number for such a row.
WorkflowRun runFromTask(const CiTask& task) {
  WorkflowRun r;
  r.indexInRepo = task.runNumber;
  r.prettyRef = task.headBranch;  // the run's ref as the server shows it
  r.title = task.displayTitle;
  r.event = task.event;
  return r;
}

Result<std::string> prBranch(const CiRepo& c, int64_t pr) {
  auto doc = c.forge.get(fmt::format("repos/{}/pulls/{}", c.repo, pr));
  if (!doc) return fail(doc.error());
  auto decoded = decodePrResponse(*doc);
  if (!decoded) return fail(decoded.error());
  const PrHead& head = decoded->head;
  // For ref "refs/pull/7/head", label "owner:fix" gives "fix" and label "fix" is taken whole. With
  // an empty label the pull request's own ref is returned as it is.
  if (head.ref.starts_with("refs/pull/") && !head.label.empty()) {
    // A git branch name holds no ":", so one in the label ends an owner.
    const size_t colon = head.label.rfind(':');
    return colon == std::string::npos ? head.label : head.label.substr(colon + 1);
  }
  return head.ref;
}

}  // namespace tolva::ci

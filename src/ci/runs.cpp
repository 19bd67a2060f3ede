#include "ci/runs.h"

#include <fmt/format.h>

#include <set>

#include "support/json_reader.h"

namespace tolva::ci {
namespace {

Result<std::vector<WorkflowRun>> fetchRuns(const ForgejoClient& c, const std::string& path) {
  auto doc = c.get(path);
  if (!doc) return fail(doc.error());
  return decodeRunListing(*doc);
}

}  // namespace

Result<WorkflowRun> decodeWorkflowRun(const nlohmann::json& v) {
  WorkflowRun r;
  if (auto st = requireRecord(v, "workflowRun"); !st) return fail(st.error());
  for (Status st :
       {readField(getInt64(v, "id"), r.id), readField(getInt64(v, "index_in_repo"), r.indexInRepo),
        readField(getString(v, "prettyref"), r.prettyRef),
        readField(getString(v, "title"), r.title), readField(getString(v, "status"), r.status),
        readField(getString(v, "event"), r.event), readField(getString(v, "html_url"), r.htmlURL),
        readField(getTime(v, "created"), r.created), readField(getTime(v, "updated"), r.updated)}) {
    if (!st) return fail(st.error());
  }
  return r;
}

Result<std::vector<WorkflowRun>> decodeRunListing(const nlohmann::json& doc) {
  return decodeListing<WorkflowRun>(doc, "main.workflowRun", decodeWorkflowRun);
}

Result<PrResponse> decodePrResponse(const nlohmann::json& doc) {
  PrResponse pr;
  if (doc.is_null()) return pr;
  if (auto st = requireRecord(doc, "prResponse"); !st) return fail(st.error());
  const nlohmann::json* head = findKey(doc, "head");
  if (head == nullptr || head->is_null()) return pr;
  if (auto st = requireRecord(*head, "prHead"); !st) return fail(st.error());
  if (auto st = readField(getString(*head, "ref"), pr.head.ref); !st) return fail(st.error());
  return pr;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char ch : s) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
        ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 0x0F];
    }
  }
  return out;
}

Result<std::vector<WorkflowRun>> runsForBranch(const ForgejoClient& c, const std::string& branch) {
  return fetchRuns(c, fmt::format("repos/{}/actions/runs?ref={}&limit=20", c.repo,
                                  queryEscape("refs/heads/" + branch)));
}

Result<std::vector<WorkflowRun>> runsForPR(const ForgejoClient& c, int64_t pr,
                                           const std::string& branch) {
  auto branchRuns = runsForBranch(c, branch);
  if (!branchRuns) return fail(branchRuns.error());
  auto recent = fetchRuns(c, fmt::format("repos/{}/actions/runs?limit=50", c.repo));
  if (!recent) return fail(recent.error());

  const std::string tag = fmt::format("#{}", pr);
  std::vector<WorkflowRun> result = std::move(*branchRuns);
  std::set<int64_t> seen;
  for (const auto& r : result) seen.insert(r.id);
  for (auto& r : *recent) {
    if (r.prettyRef == tag && seen.insert(r.id).second) result.push_back(std::move(r));
  }
  return result;
}

Result<WorkflowRun> runByIndex(const ForgejoClient& c, int64_t index) {
  auto runs =
      fetchRuns(c, fmt::format("repos/{}/actions/runs?run_number={}&limit=1", c.repo, index));
  if (!runs) return fail(runs.error());
  if (runs->empty()) return fail(fmt::format("run {} not found", index));
  return std::move(runs->front());
}

Result<std::string> prBranch(const ForgejoClient& c, int64_t pr) {
  auto doc = c.get(fmt::format("repos/{}/pulls/{}", c.repo, pr));
  if (!doc) return fail(doc.error());
  auto decoded = decodePrResponse(*doc);
  if (!decoded) return fail(decoded.error());
  return decoded->head.ref;
}

}  // namespace tolva::ci

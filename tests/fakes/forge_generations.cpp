/*
 * Plays a Forgejo server inside the test process: it splits a URL below the API base into path and
 * query, records it, and picks an answer by method and path. The chosen generation decides which
 * endpoints exist and how runs are filtered, ordered and written; the data comes from the public
 * lists that the test fills. Run and task listings share one paging step, and what matches no
 * branch ends as a 404. The mutex covers only the two request logs, so the lists and the
 * generation must not change while a request is being answered.
 */
#include "fakes/forge_generations.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "support/json_writer.h"

namespace tolva::testing {
namespace {

std::string lower(std::string s) {
  // tolower() is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Turns "refs%2Fheads%2Fmain" into "refs/heads/main" and '+' into a space. A '%' without two
// characters after it is kept as it is.
std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits at '&' and then at the first '=', and decodes only afterwards, so an encoded '&' or '='
// stays inside its value. A pair without '=' is dropped, and a repeated key keeps its last value.
std::map<std::string, std::string> parseQuery(const std::string& q) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < q.size()) {
    size_t amp = q.find('&', start);
    std::string pair = q.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = pair.find('=');
    if (eq != std::string::npos) out[percentDecode(pair.substr(0, eq))] = percentDecode(pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// Gives 0 for a missing, non-numeric or out-of-range value; the callers take 0 as "not given".
int64_t intParam(const std::map<std::string, std::string>& q, const std::string& key) {
  auto it = q.find(key);
  if (it == q.end()) return 0;
  try {
    return std::stoll(it->second);
  } catch (...) {
    return 0;
  }
}

HttpResponse reply(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HttpResponse notFound() { return reply(404, R"({"errors":null,"message":"not found","url":""})"); }

}  // namespace

const char* generationName(ForgeGeneration g) {
  switch (g) {
    case ForgeGeneration::kNoRunListing: return "NoRunListing";
    case ForgeGeneration::kRepoActionRun: return "RepoActionRun";
    case ForgeGeneration::kRefIgnored: return "RefIgnored";
    case ForgeGeneration::kRefHonoured: return "RefHonoured";
    case ForgeGeneration::kJobLogs: return "JobLogs";
  }
  return "?";
}

GenerationForge::GenerationForge(ForgeGeneration g, std::string apiBase, std::string repoFullName)
    : generation(g), apiBase_(std::move(apiBase)), repo_(std::move(repoFullName)) {}

// "refs/pull/42/head" loses its prefix and then "/head", giving "#42"; "refs/heads/fix/a" gives
// "fix/a". A ref with none of the prefixes comes back unchanged.
std::string GenerationForge::prettyRef(const std::string& ref) {
  const std::string pull = "refs/pull/";
  if (ref.rfind(pull, 0) == 0) {
    std::string n = ref.substr(pull.size());
    if (n.size() > 5 && n.substr(n.size() - 5) == "/head") n.resize(n.size() - 5);
    return "#" + n;
  }
  for (const char* prefix : {"refs/heads/", "refs/tags/"}) {
    if (ref.rfind(prefix, 0) == 0) return ref.substr(std::string(prefix).size());
  }
  return ref;
}

// Returns a copy made under the lock, so the caller can walk it while other threads still send.
std::vector<std::string> GenerationForge::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<std::string> GenerationForge::bodies() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bodies_;
}

// A URL outside the API base is an error rather than a 404, and is not recorded.
Result<HttpResponse> GenerationForge::send(const HttpRequest& request) {
  if (request.url.rfind(apiBase_, 0) != 0) return fail("unexpected URL " + request.url);
  std::string rest = request.url.substr(apiBase_.size());
  {
    // Both entries go in under one lock, so entry i of requests() and entry i of bodies() belong
    // to the same request even with several senders. The block ends before answering, which needs
    // no lock.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request.method + " " + rest);
    bodies_.push_back(request.body);
  }
  size_t qmark = rest.find('?');
  std::string path = rest.substr(0, qmark);
  std::map<std::string, std::string> query =
      qmark == std::string::npos ? std::map<std::string, std::string>{} : parseQuery(rest.substr(qmark + 1));
  return answer(request.method, path, query, request.body);
}

// Wraps ready-made JSON objects, cut to one page. Of 45 entries, page=2 with limit=20 gives those
// at 20 to 39, page=3 those at 40 to 44, and page=4 an empty list, since both ends are clamped to
// the total.
HttpResponse GenerationForge::listing(std::vector<std::string> entries,
                                      const std::map<std::string, std::string>& query) const {
  // Taken before the cut: total_count tells the size of the whole list, not of the page.
  const size_t total = entries.size();
  int64_t page = intParam(query, "page");
  int64_t limit = intParam(query, "limit");
  if (limit <= 0 || limit > maxResponseItems) limit = maxResponseItems;
  // As Forgejo: without a page the whole list comes back.
  if (page >= 1) {
    size_t from = std::min(total, static_cast<size_t>((page - 1) * limit));
    size_t to = std::min(total, from + static_cast<size_t>(limit));
    entries = std::vector<std::string>(entries.begin() + static_cast<long>(from),
                                       entries.begin() + static_cast<long>(to));
  }
  std::string body = "{\"workflow_runs\":[";
  for (size_t i = 0; i < entries.size(); ++i) body += (i ? "," : "") + entries[i];
  body += fmt::format("],\"total_count\":{}}}", total);
  return reply(200, body);
}

HttpResponse GenerationForge::answer(const std::string& method, const std::string& path,
                                     const std::map<std::string, std::string>& query,
                                     const std::string& body) {
  if (method == "GET" && path == "version") {
    const char* release = "11.0.1";
    switch (generation) {
      case ForgeGeneration::kNoRunListing: release = "11.0.1"; break;
      case ForgeGeneration::kRepoActionRun: release = "12.0.4"; break;
      case ForgeGeneration::kRefIgnored: release = "13.0.2"; break;
      case ForgeGeneration::kRefHonoured: release = "15.0.3"; break;
      case ForgeGeneration::kJobLogs: release = "16.0.5"; break;
    }
    return reply(200, fmt::format(R"({{"version":"{}+gitea-1.22.0"}})", release));
  }
  const std::string prefix = "repos/";
  if (path.rfind(prefix, 0) != 0) return notFound();
  // repos/<owner>/<name>[/<rest>], owner and name matched ignoring case.
  size_t ownerEnd = path.find('/', prefix.size());
  if (ownerEnd == std::string::npos) return notFound();
  // For "repos/ravik/tolva/actions/runs", repo is "ravik/tolva" and sub "actions/runs". Without a
  // slash after the name sub is empty, which stands for the repository itself.
  size_t nameEnd = path.find('/', ownerEnd + 1);
  std::string repo = path.substr(prefix.size(), nameEnd == std::string::npos ? std::string::npos
                                                                             : nameEnd - prefix.size());
  if (lower(repo) != lower(repo_)) return notFound();
  std::string sub = nameEnd == std::string::npos ? "" : path.substr(nameEnd + 1);

  // Writes one run in the shape of its generation. A run's id and index are separate numbers: the
  // links carry the index, while the jobs listing below is asked by id.
  auto runJson = [this](const FakeRun& r) {
    JsonWriter w;
    if (generation == ForgeGeneration::kRepoActionRun) {
      w.beginObject().key("id").integer(r.id).key("name").string(r.title).key("run_number").integer(r.index);
      w.key("event").string(r.event).key("status").string(r.status).key("head_branch").string(prettyRef(r.ref));
      w.key("head_sha").string("0123abcd").key("workflow_id").string("ci.yml");
      w.key("url").string(fmt::format("https://forge.test/ravik/tolva/actions/runs/{}", r.index));
      w.key("triggering_actor").beginObject().key("login").string("alice").endObject();
      w.endObject();
      return w.take();
    }
    w.beginObject().key("id").integer(r.id).key("index_in_repo").integer(r.index);
    w.key("prettyref").string(prettyRef(r.ref)).key("title").string(r.title);
    w.key("status").string(r.status).key("event").string(r.event);
    w.key("html_url").string(fmt::format("https://forge.test/runs/{}", r.index));
    w.key("created").string("2025-03-01T10:00:00Z").key("updated").string("2025-03-01T10:00:45Z");
    w.endObject();
    return w.take();
  };

  if (method == "GET" && sub.empty()) {
    return reply(200, "{\"full_name\":" + jsonString(repo_) + "}");
  }
  if (method == "GET" && sub == "actions/runs") {
    if (generation == ForgeGeneration::kNoRunListing) return notFound();
    std::vector<FakeRun> chosen;
    const std::string ref = query.count("ref") ? query.at("ref") : "";
    const int64_t runNumber = intParam(query, "run_number");
    // The ref is compared in full: "refs/heads/main" matches, but a bare "main" does not match
    // that run. Where the ref is not honoured, runs of other refs come back too, and the client
    // has to filter them.
    const bool honoursRef = generation != ForgeGeneration::kRefIgnored && generation != ForgeGeneration::kRepoActionRun;
    const bool newestFirst = generation != ForgeGeneration::kRefIgnored;
    for (const auto& r : runs) {
      if (runNumber > 0 && r.index != runNumber) continue;
      if (honoursRef && !ref.empty() && r.ref != ref) continue;
      chosen.push_back(r);
    }
    // The id stands in for age. Sorting comes before listing() cuts the page, so page 1 holds the
    // newest runs, or the oldest for kRefIgnored.
    std::sort(chosen.begin(), chosen.end(), [newestFirst](const FakeRun& a, const FakeRun& b) {
      return newestFirst ? a.id > b.id : a.id < b.id;
    });
    std::vector<std::string> entries;
    for (const auto& r : chosen) entries.push_back(runJson(r));
    return listing(std::move(entries), query);
  }
  if (method == "GET" && sub == "actions/tasks") {
    // A copy is sorted, which leaves the test's own list in its order.
    std::vector<FakeTask> sorted = tasks;
    std::sort(sorted.begin(), sorted.end(),
              [](const FakeTask& a, const FakeTask& b) { return a.id > b.id; });
    std::vector<std::string> entries;
    for (const auto& t : sorted) {
      // A task names its run by index, not by id. When no run matches, the task is still listed,
      // with empty branch, event and title.
      const FakeRun* run = nullptr;
      for (const auto& r : runs) {
        if (r.index == t.runIndex) run = &r;
      }
      JsonWriter w;
      w.beginObject().key("id").integer(t.id).key("name").string(t.name);
      w.key("head_branch").string(run ? prettyRef(run->ref) : "");
      w.key("run_number").integer(t.runIndex).key("event").string(run ? run->event : "");
      w.key("display_title").string(run ? run->title : "").key("status").string(t.status);
      w.endObject();
      entries.push_back(w.take());
    }
    return listing(std::move(entries), query);
  }
  // Job logs: a run's jobs name their tasks; a job's id is its task's + kJobIdOffset.
  const std::string runsPrefix = "actions/runs/";
  const bool listsJobs = generation == ForgeGeneration::kRefHonoured || generation == ForgeGeneration::kJobLogs;
  if (method == "GET" && sub.rfind(runsPrefix, 0) == 0 && listsJobs &&
      sub.size() > 5 && sub.substr(sub.size() - 5) == "/jobs") {
    // "actions/runs/7/jobs" has 19 characters: less 5 for the suffix and 13 for the prefix leaves
    // 1, the "7", which is matched against the run's id.
    std::string runId = sub.substr(runsPrefix.size(), sub.size() - 5 - runsPrefix.size());
    std::string out;
    for (const auto& r : runs) {
      if (std::to_string(r.id) != runId) continue;
      for (const auto& t : tasks) {
        if (t.runIndex != r.index) continue;
        out += (out.empty() ? "" : ",") +
               fmt::format(R"({{"id":{},"task_id":{},"name":{}}})", t.id + kJobIdOffset, t.id,
                           jsonString(t.name));
      }
      // A known run without tasks answers 200 with an empty array; an unknown run gets the 404
      // below.
      return reply(200, "[" + out + "]");
    }
    return notFound();
  }
  const std::string jobsPrefix = "actions/jobs/";
  if (method == "GET" && sub.rfind(jobsPrefix, 0) == 0 && generation == ForgeGeneration::kJobLogs) {
    std::string rest = sub.substr(jobsPrefix.size());
    size_t slash = rest.find('/');
    if (slash != std::string::npos && rest.substr(slash) == "/logs") {
      for (const auto& t : tasks) {
        // With the offset of 50000, job 50007 serves the log of task 7, so a client must ask with
        // the job id from the jobs listing, not with the task id.
        if (std::to_string(t.id + kJobIdOffset) == rest.substr(0, slash)) {
          HttpResponse r = reply(200, t.log);
          r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
          return r;
        }
      }
    }
    return notFound();
  }
  const std::string pullsPrefix = "pulls/";
  if (method == "GET" && sub.rfind(pullsPrefix, 0) == 0) {
    auto it = pullHeads.find(std::stoll(sub.substr(pullsPrefix.size())));
    if (it == pullHeads.end()) return notFound();
    return reply(200, "{\"head\":{\"ref\":" + jsonString(it->second) + "}}");
  }
  const std::string contentsPrefix = "contents/";
  if (method == "GET" && sub.rfind(contentsPrefix, 0) == 0) {
    std::string dir = sub.substr(contentsPrefix.size());
    std::string out;
    for (const auto& wf : workflows) {
      if (wf.dir != dir) continue;
      out += (out.empty() ? "" : ",") + std::string("{\"name\":") + jsonString(wf.name) +
             ",\"path\":" + jsonString(wf.dir + "/" + wf.name) + ",\"type\":\"file\"}";
    }
    // A directory in which no workflow lies counts as missing: 404 rather than an empty array.
    if (out.empty()) return notFound();
    return reply(200, "[" + out + "]");
  }
  const std::string dispatchPrefix = "actions/workflows/";
  const std::string dispatchSuffix = "/dispatches";
  if (method == "POST" && sub.rfind(dispatchPrefix, 0) == 0 && sub.size() > dispatchSuffix.size() &&
      sub.substr(sub.size() - dispatchSuffix.size()) == dispatchSuffix) {
    std::string name =
        sub.substr(dispatchPrefix.size(), sub.size() - dispatchPrefix.size() - dispatchSuffix.size());
    // The last argument turns exceptions off: a malformed body becomes a discarded value, for
    // which is_object() is false, so it is refused like a body without inputs when the workflow
    // requires one.
    nlohmann::json sent = nlohmann::json::parse(body, nullptr, false);
    for (const auto& wf : workflows) {
      // The directory plays no part, and the first workflow of that name decides. One without
      // required inputs answers 204 whatever the body.
      if (wf.name != name) continue;
      for (const auto& input : wf.requiredInputs) {
        if (!sent.is_object() || !sent.contains("inputs") || !sent["inputs"].contains(input)) {
          return reply(400, fmt::format(R"({{"message":"input {} is required"}})", input));
        }
      }
      return reply(204, "");
    }
    return notFound();
  }
  return notFound();
}

}  // namespace tolva::testing

// An in-process Forgejo that answers the CI commands' requests the way each
// generation of the server does, from one set of runs, tasks, pull requests
// and workflow files:
//   kNoRunListing    no run listing (404); tasks listed newest first (v8-v11)
//   kRepoActionRun   v12's run listing: the RepoActionRun record (run_number,
//                    name, head_branch, url; no times), "ref" ignored, newest first
//   kRefIgnored      a run listing that ignores "ref" and gives no order
//                    (here: oldest first, the database's natural order)
//   kRefHonoured     a run listing that filters by "ref", newest first, and a
//                    run's job listing, but no job logs (v15)
//   kJobLogs         as kRefHonoured, and job logs served over the API (v16)
// Each answers GET /version with its release ("15.0.3+gitea-1.22.0").
// Every listing applies "limit" only together with "page" and caps a page at
// maxResponseItems; every listing carries "total_count".
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/http_client.h"

namespace tolva::testing {

enum class ForgeGeneration { kNoRunListing, kRepoActionRun, kRefIgnored, kRefHonoured, kJobLogs };

const char* generationName(ForgeGeneration g);

struct FakeRun {
  int64_t id = 0;
  int64_t index = 0;
  std::string ref;  // full ref: refs/heads/main, refs/pull/42/head
  std::string title;
  std::string status = "success";
  std::string event = "push";
};

struct FakeTask {
  int64_t id = 0;
  int64_t runIndex = 0;
  std::string name;
  std::string status = "success";
  std::string log;  // served by kJobLogs
};

struct FakeWorkflow {
  std::string dir;  // ".gitea/workflows"
  std::string name;
  std::vector<std::string> requiredInputs;
};

class GenerationForge : public HttpClient {
 public:
  static constexpr int64_t kJobIdOffset = 50000;

  GenerationForge(ForgeGeneration generation, std::string apiBase, std::string repoFullName);

  ForgeGeneration generation;
  int maxResponseItems = 50;
  std::vector<FakeRun> runs;
  std::vector<FakeTask> tasks;
  std::map<int64_t, std::string> pullHeads;  // pull request number -> head branch
  std::vector<FakeWorkflow> workflows;

  Result<HttpResponse> send(const HttpRequest& request) override;

  // Requests as "METHOD path?query" below the API base, and their bodies.
  std::vector<std::string> requests() const;
  std::vector<std::string> bodies() const;

  // Forgejo's display form of a ref: "#42" for a pull request, else the short name.
  static std::string prettyRef(const std::string& ref);

 private:
  HttpResponse answer(const std::string& method, const std::string& path,
                      const std::map<std::string, std::string>& query, const std::string& body);
  HttpResponse listing(std::vector<std::string> entries,
                       const std::map<std::string, std::string>& query) const;

  std::string apiBase_;
  std::string repo_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::string> bodies_;
};

}  // namespace tolva::testing

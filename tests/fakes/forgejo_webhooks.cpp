#include "fakes/forgejo_webhooks.h"

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "relay/webhook_signature.h"

namespace tolva::testing {
namespace {

using nlohmann::json;

json user(const std::string& login) {
  return {{"id", 7}, {"login", login}, {"full_name", ""}, {"email", login + "@noreply.forge.example"}};
}

json repository(const std::string& fullName) {
  const auto slash = fullName.find('/');
  return {{"id", 3},
          {"owner", user(fullName.substr(0, slash))},
          {"name", fullName.substr(slash + 1)},
          {"full_name", fullName},
          {"private", false},
          {"html_url", "https://forge.example/" + fullName}};
}

// Every comment and run the fake forge makes is a new one, with its own id,
// as on a real forge (the relay tells repeats by these ids).
int64_t nextId() {
  static std::atomic<int64_t> next{8801};
  return next++;
}

json pullRequest(const std::string& repo, int64_t number, const std::string& title, const std::string& head,
                 const std::string& state, bool merged) {
  return {{"id", 900 + number},
          {"number", number},
          {"user", user("alice")},
          {"title", title},
          {"body", ""},
          {"state", state},
          {"merged", merged},
          {"merged_at", merged ? json("2026-01-05T10:00:00Z") : json(nullptr)},
          {"updated_at", "2026-01-05T10:00:00." + std::to_string(nextId()) + "Z"},
          {"head", {{"label", head}, {"ref", head}, {"sha", "4f2c0e1d"}, {"repo", repository(repo)}}},
          {"base", {{"label", "main"}, {"ref", "main"}, {"sha", "9a8b7c6d"}, {"repo", repository(repo)}}},
          {"html_url", "https://forge.example/" + repo + "/pulls/" + std::to_string(number)}};
}

}  // namespace

ForgejoDelivery commentCreated(const std::string& repo, int64_t issue, const std::string& title,
                               const std::string& commenter, const std::string& comment, bool onPull) {
  json issueJson = {{"id", 500 + issue},
                    {"number", issue},
                    {"user", user("alice")},
                    {"title", title},
                    {"body", "the issue's own text"},
                    {"state", "open"},
                    {"comments", 1}};
  if (onPull) issueJson["pull_request"] = {{"merged", false}, {"draft", false}};
  json p = {{"action", "created"},
            {"issue", issueJson},
            {"comment",
             {{"id", nextId()}, {"user", user(commenter)}, {"body", comment},
              {"created_at", "2026-01-05T09:00:00Z"}}},
            {"repository", repository(repo)},
            {"sender", user(commenter)},
            {"is_pull", onPull}};
  if (onPull) p["pull_request"] = pullRequest(repo, issue, title, "feature", "open", false);
  return {"issue_comment", onPull ? "pull_request_comment" : "issue_comment", p.dump(2)};
}

ForgejoDelivery pullRequestClosed(const std::string& repo, int64_t number, const std::string& title,
                                  const std::string& head, bool merged) {
  json p = {{"action", "closed"},
            {"number", number},
            {"pull_request", pullRequest(repo, number, title, head, "closed", merged)},
            {"requested_reviewer", nullptr},
            {"repository", repository(repo)},
            {"sender", user("bob")},
            {"commit_id", ""},
            {"review", nullptr}};
  return {"pull_request", "pull_request", p.dump(2)};
}

ForgejoDelivery actionRunEnded(const std::string& repo, const std::string& branch, const std::string& outcome) {
  const std::string status = outcome == "failure" ? "failure" : "success";
  json run = {{"id", nextId()},
              {"title", "Fix the parser"},
              {"repository", repository(repo)},
              {"workflow_id", "ci.yml"},
              {"index_in_repo", 12},
              {"trigger_user", user("alice")},
              {"ScheduleID", 0},
              {"prettyref", branch},
              {"is_ref_deleted", false},
              {"commit_sha", "4f2c0e1d"},
              {"event", "push"},
              {"status", status},
              {"html_url", "https://forge.example/" + repo + "/actions/runs/12"}};
  json p = {{"action", outcome}, {"run", run}, {"prior_status", "running"}};
  return {"action_run_" + outcome, "action_run_" + outcome, p.dump(2)};
}

ForgejoDelivery pushed(const std::string& repo, const std::string& branch) {
  json p = {{"ref", "refs/heads/" + branch},
            {"before", "9a8b7c6d"},
            {"after", "4f2c0e1d"},
            {"compare_url", ""},
            {"commits", json::array({{{"id", "4f2c0e1d"}, {"message", "Fix\n"}}})},
            {"total_commits", 1},
            {"repository", repository(repo)},
            {"pusher", user("alice")},
            {"sender", user("alice")}};
  return {"push", "push", p.dump(2)};
}

Result<HttpResponse> sendDelivery(HttpClient& http, const std::string& url, const ForgejoDelivery& d,
                                  const std::string& secret, const std::string& deliveryId,
                                  const std::string& signature) {
  const std::string sig = !signature.empty() ? signature : secret.empty() ? "" : relay::webhookSignature(secret, d.body);
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"},
                 {"X-Forgejo-Delivery", deliveryId},
                 {"X-Forgejo-Event", d.event},
                 {"X-Forgejo-Event-Type", d.eventType},
                 {"X-Forgejo-Signature", sig},
                 {"X-Gitea-Delivery", deliveryId},
                 {"X-Gitea-Event", d.event},
                 {"X-Gitea-Event-Type", d.eventType},
                 {"X-Gitea-Signature", sig}};
  req.body = d.body;
  req.timeout = std::chrono::seconds(10);
  return http.send(req);
}

}  // namespace tolva::testing

/*
 * Builds webhook bodies and event headers from a few shared helpers and posts them over HTTP.
 * Small helpers make users, repositories and pull requests; the public builders wrap these in an
 * event's envelope and return a ForgejoDelivery whose body is finished text. Signing waits until
 * sendDelivery, which hashes the body as it stands then, so a test may edit the body first. The
 * one piece of shared state is the id counter.
 */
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

// Splits at the first slash: "acme/widgets" gives the owner acme and the name widgets. Without a
// slash, npos + 1 wraps to 0 and both become the whole string.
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
  // Atomic, so deliveries may be built on several threads. The count runs on for the whole
  // process, so a test cannot rely on a fixed id.
  static std::atomic<int64_t> next{8801};
  return next++;
}

json pullRequest(const std::string& repo, int64_t number, const std::string& title, const std::string& head,
                 const std::string& state, bool merged, bool branchDeleted = false) {
  const std::string ref = branchDeleted ? "refs/pull/" + std::to_string(number) + "/head" : head;
  // The id follows from the number (12 gives 912), while updated_at takes its fraction from
  // nextId() and so differs each time. Both arms of merged_at are json because the conditional
  // needs one common type.
  return {{"id", 900 + number},
          {"number", number},
          {"user", user("alice")},
          {"title", title},
          {"body", ""},
          {"state", state},
          {"merged", merged},
          {"merged_at", merged ? json("2026-01-05T10:00:00Z") : json(nullptr)},
          {"updated_at", "2026-01-05T10:00:00." + std::to_string(nextId()) + "Z"},
          {"head", {{"label", head}, {"ref", ref}, {"sha", "4f2c0e1d"}, {"repo_id", 3}, {"repo", repository(repo)}}},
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
  // Both cases share the event "issue_comment"; only the event type tells a comment on a pull
  // request from one on an issue.
  return {"issue_comment", onPull ? "pull_request_comment" : "issue_comment", p.dump(2)};
}

namespace {

// Bob closes the pull request (merging it or not); its head branch is gone
// after when `branchDeleted`.
ForgejoDelivery closedPullRequest(const std::string& repo, int64_t number, const std::string& title,
                                  const std::string& head, bool merged, bool branchDeleted) {
  json p = {{"action", "closed"},
            {"number", number},
            {"pull_request", pullRequest(repo, number, title, head, "closed", merged, branchDeleted)},
            {"requested_reviewer", nullptr},
            {"repository", repository(repo)},
            {"sender", user("bob")},
            {"commit_id", ""},
            {"review", nullptr}};
  return {"pull_request", "pull_request", p.dump(2)};
}

}  // namespace

ForgejoDelivery pullRequestClosed(const std::string& repo, int64_t number, const std::string& title,
                                  const std::string& head, bool merged) {
  return closedPullRequest(repo, number, title, head, merged, false);
}

namespace {

// An ActionPayload: no repository or sender of its own, the run's trigger
// in "event_payload" as JSON text.
ForgejoDelivery actionRun(const std::string& repo, const std::string& prettyRef, const std::string& event,
                          const json& trigger, const std::string& outcome) {
  // An outcome of "recover" gives the status "success"; the recovery shows only in the action and
  // the headers.
  const std::string status = outcome == "failure" ? "failure" : "success";
  // dump() makes the trigger a string value, so a reader has to parse event_payload a second time
  // to reach the ref or the pull request in it.
  json run = {{"id", nextId()},
              {"title", "Fix the parser"},
              {"repository", repository(repo)},
              {"workflow_id", "ci.yml"},
              {"index_in_repo", 12},
              {"trigger_user", user("alice")},
              {"ScheduleID", 0},
              {"prettyref", prettyRef},
              {"is_ref_deleted", false},
              {"commit_sha", "4f2c0e1d"},
              {"is_fork_pull_request", false},
              {"need_approval", false},
              {"approved_by", 0},
              {"event", event},
              {"event_payload", trigger.dump()},
              {"trigger_event", event},
              {"status", status},
              {"started", "2026-01-05T09:00:00Z"},
              {"stopped", "2026-01-05T09:04:00Z"},
              {"created", "2026-01-05T08:59:58Z"},
              {"updated", "2026-01-05T09:04:00Z"},
              {"duration", 240000000000},
              {"html_url", "https://forge.example/" + repo + "/actions/runs/12"}};
  // A copy with another id and a failed status, whatever the outcome, so a reader that takes
  // last_run for run ends up with the wrong id.
  json previous = run;
  previous["id"] = 76;
  previous["status"] = "failure";
  json p = {{"action", outcome}, {"run", run}, {"prior_status", "running"}, {"last_run", previous}};
  return {"action_run_" + outcome, "action_run_" + outcome, p.dump(2)};
}

// The after commit equals the commit_sha in actionRun, so trigger and run agree. json::array makes
// commits a list for certain; bare braces around a single element may collapse into that element,
// depending on the compiler.
json pushPayload(const std::string& repo, const std::string& ref) {
  return {{"ref", ref},
          {"before", "9a8b7c6d"},
          {"after", "4f2c0e1d"},
          {"commits", json::array({{{"id", "4f2c0e1d"}, {"message", "Fix\n"}}})},
          {"repository", repository(repo)},
          {"pusher", user("alice")},
          {"sender", user("alice")}};
}

// A run that a push to `ref` started, which Forgejo names by the branch or
// tag ("refs/heads/feat/x": "feat/x").
ForgejoDelivery pushRunEnded(const std::string& repo, const std::string& ref, const std::string& outcome) {
  // The search starts at index 5, past "refs/", and finds the slash that ends "heads" or "tags".
  // In "refs/heads/feat/x" that is index 10, so the name starts at 11 and keeps its own slash.
  const std::string name = ref.substr(ref.find('/', std::string_view("refs/").size()) + 1);
  return actionRun(repo, name, "push", pushPayload(repo, ref), outcome);
}

}  // namespace

ForgejoDelivery actionRunEnded(const std::string& repo, const std::string& branch, const std::string& outcome) {
  return pushRunEnded(repo, "refs/heads/" + branch, outcome);
}

ForgejoDelivery tagRunEnded(const std::string& repo, const std::string& tag, const std::string& outcome) {
  // A branch and a tag both called v1 get the same pretty ref "v1"; only the ref inside the
  // trigger, here "refs/tags/v1", separates them.
  return pushRunEnded(repo, "refs/tags/" + tag, outcome);
}

ForgejoDelivery pullRequestRunEnded(const std::string& repo, int64_t number, const std::string& head,
                                    const std::string& outcome) {
  // The branch counts as still existing, so the trigger has it in both head.label and head.ref.
  json trigger = {{"action", "synchronized"},
                  {"number", number},
                  {"pull_request", pullRequest(repo, number, "Parser bump", head, "open", false)},
                  {"repository", repository(repo)},
                  {"sender", user("alice")}};
  return actionRun(repo, "#" + std::to_string(number), "pull_request", trigger, outcome);
}

ForgejoDelivery pullRequestClosedWithoutBranch(const std::string& repo, int64_t number, const std::string& title,
                                               const std::string& head) {
  return closedPullRequest(repo, number, title, head, false, true);
}

ForgejoDelivery reviewSubmitted(const std::string& repo, int64_t number, const std::string& title,
                                const std::string& reviewer, const std::string& kind, const std::string& body) {
  // kind goes unchecked into both names. With "comment" the event becomes "pull_request_comment",
  // the same word commentCreated uses as an event type, so a reader must keep the two headers
  // apart.
  const std::string type = "pull_request_review_" + kind;
  json p = {{"action", "reviewed"},
            {"number", number},
            {"pull_request", pullRequest(repo, number, title, "feature/cache", "open", false)},
            {"requested_reviewer", user(reviewer)},
            {"repository", repository(repo)},
            {"sender", user(reviewer)},
            {"commit_id", ""},
            {"review", {{"type", type}, {"content", body}}}};
  // The general header drops "review_": pull_request_approved, ...
  return {"pull_request_" + kind, type, p.dump(2)};
}

ForgejoDelivery reviewThreadReply(const std::string& repo, int64_t number, const std::string& title,
                                  const std::string& user, const std::string& body) {
  // Reuses the comment payload and patches it as JSON; it must be dumped back into the body
  // afterwards, because sending and signing use the text. The parameter user hides the helper of
  // that name in here.
  ForgejoDelivery d = commentCreated(repo, number, title, user, body, true);
  json p = json::parse(d.body);
  // Derived from the number, so that the anchor in html_url names the same comment: number 12
  // gives 9112 in both.
  p["comment"]["id"] = 9100 + number;
  p["comment"]["html_url"] = "https://forge.example/" + repo + "/pulls/" + std::to_string(number) +
                             "/files#issuecomment-" + std::to_string(9100 + number);
  p["comment"]["pull_request_url"] = "https://forge.example/" + repo + "/pulls/" + std::to_string(number);
  p["comment"]["issue_url"] = "";
  d.body = p.dump(2);
  return d;
}


ForgejoDelivery pushed(const std::string& repo, const std::string& branch) {
  // total_commits has to match the length of commits, here 1.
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
  // A given signature wins even without a secret; otherwise an empty secret gives an empty value,
  // and the signature headers are still sent. The hash covers exactly the bytes that go out as
  // req.body.
  const std::string sig = !signature.empty() ? signature : secret.empty() ? "" : relay::webhookSignature(secret, d.body);
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  // Both header families carry the same values. The caller picks deliveryId, so using one twice
  // imitates a repeated delivery.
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

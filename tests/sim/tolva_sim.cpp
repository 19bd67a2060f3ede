// tolva-sim: a Forgejo server in one small process, for the demo
// (scripts/demo) and for trying tolva without a forge of one's own. It sends
// its webhook deliveries, signed like Forgejo's, to a relay (`tolva relay serve`).
//
// Forgejo (--forgejo-port), for the repository --repo (default demo/tolva):
//   GET  /api/v1/user           the token's user, "tolva-demo-bot" (any token)
//   GET  /api/v1/repos/<owner>/<name>   the repository (404 for another one)
//   POST /api/v1/repos/<owner>/<name>/issues/<n>/comments   records the comment
//   GET  /_sim/comments         one line per recorded comment: "#<n> <body>"
//   POST /_sim/events           a comment to make: {"repo","issue","title",
//                               "user","comment"}; sent to the relay's
//                               /forgejo as Forgejo's issue_comment delivery,
//                               signed with TOLVA_RELAY_SECRET (with
//                               ?signature=wrong, with another secret); replies
//                               with one line naming the relay's answer
//
// It listens on 127.0.0.1 only.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/forgejo_webhooks.h"
#include "support/http_client.h"
#include "support/http_server.h"
#include "support/integer_parse.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/signals.h"

namespace {

using namespace tolva;

struct Comment {
  std::string repo;
  int64_t issue;
  std::string body;
};

class Simulator {
 public:
  void attachForgejo(HttpServer& server) {
    server.route({.path = "/_sim/comments", .handler = [this](ServerRequest&) {
      std::lock_guard lock(mu_);
      std::string text;
      for (const auto& c : comments_) text += "#" + std::to_string(c.issue) + " " + c.body + "\n";
      return ServerResponse{200, {{"Content-Type", "text/plain; charset=utf-8"}}, text};
    }});
    server.route({.path = "/_sim/events", .handler = [this](ServerRequest& r) { return handleEvent(r); }});
    server.fallback([this](ServerRequest& r) { return handleComment(r); });
  }

  Simulator(std::string relayUrl, std::string secret, std::string repo)
      : relayUrl_(std::move(relayUrl)), secret_(std::move(secret)), repo_(std::move(repo)) {}

 private:
  ServerResponse handleEvent(ServerRequest& r) {
    if (r.method() != "POST") return ServerResponse::error(405, "method not allowed");
    auto body = r.readBody(1 << 20);
    if (!body) return ServerResponse::error(400, body.error().message());
    auto parsed = parseJson(*body);
    if (!parsed || !parsed->is_object()) return ServerResponse::error(400, "event is not a JSON object");
    const std::string repo = getString(*parsed, "repo").value_or("");
    const int64_t issue = getInt64(*parsed, "issue").value_or(0);
    auto delivery = tolva::testing::commentCreated(repo, issue, getString(*parsed, "title").value_or(""),
                                                   getString(*parsed, "user").value_or(""),
                                                   getString(*parsed, "comment").value_or(""));
    const bool wrong = r.target().find("signature=wrong") != std::string::npos;
    std::string id;
    {
      std::lock_guard lock(mu_);
      id = "sim-delivery-" + std::to_string(++deliveries_);
    }
    auto resp = tolva::testing::sendDelivery(http_, relayUrl_ + "/forgejo", delivery,
                                             wrong ? secret_ + "-guessed" : secret_, id);
    std::string answer = !resp ? resp.error().message()
                               : "HTTP " + std::to_string(resp->status) + ": " + resp->body;
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return ServerResponse{200, {{"Content-Type", "text/plain; charset=utf-8"}},
                          "forge delivery " + id + (wrong ? " (wrong signature)" : " (signed)") +
                              ": relay answered " + answer + "\n"};
  }

  // What the API answers as Forgejo's does: JSON, and 401 without a token.
  static ServerResponse apiError(int status, const std::string& message) {
    JsonWriter w;
    w.beginObject().key("message").string(message).key("url").string("http://127.0.0.1/api/swagger").endObject();
    return ServerResponse{status, {{"Content-Type", "application/json;charset=utf-8"}}, w.take()};
  }
  static bool hasToken(ServerRequest& r) {
    const std::string auth = r.header("Authorization");
    return auth.rfind("token ", 0) == 0 && auth.size() > 6;
  }

  ServerResponse handleUser(ServerRequest& r) {
    if (r.method() != "GET") return ServerResponse::error(405, "method not allowed");
    if (!hasToken(r)) return apiError(401, "token is required");
    JsonWriter w;
    w.beginObject()
        .key("id").integer(1)
        .key("login").string(kBotLogin)
        .key("full_name").string("tolva demo")
        .key("email").string("bot@demo.invalid")
        .endObject();
    return ServerResponse::json(w.take());
  }

  ServerResponse handleRepo(ServerRequest& r, const std::string& repo) {
    if (r.method() != "GET") return ServerResponse::error(405, "method not allowed");
    if (!hasToken(r)) return apiError(401, "token is required");
    if (repo != repo_) return apiError(404, "The target couldn't be found.");
    const std::size_t slash = repo_.find('/');
    JsonWriter w;
    w.beginObject()
        .key("id").integer(1)
        .key("owner").beginObject().key("id").integer(2).key("login").string(repo_.substr(0, slash)).endObject()
        .key("name").string(repo_.substr(slash + 1))
        .key("full_name").string(repo_)
        .key("private").boolean(false)
        .key("default_branch").string("main")
        .key("permissions").beginObject()
            .key("admin").boolean(false).key("push").boolean(true).key("pull").boolean(true)
        .endObject()
        .endObject();
    return ServerResponse::json(w.take());
  }

  ServerResponse handleComment(ServerRequest& r) {
    static const std::regex kCommentPath(R"(^/api/v1/repos/([^/]+/[^/]+)/issues/(-?\d+)/comments$)");
    static const std::regex kRepoPath(R"(^/api/v1/repos/([^/]+/[^/]+)$)");
    std::smatch m;
    const std::string& path = r.path();
    if (path == "/api/v1/user") return handleUser(r);
    if (std::regex_match(path, m, kRepoPath)) return handleRepo(r, m[1].str());
    if (!std::regex_match(path, m, kCommentPath)) return ServerResponse::error(404, "404 page not found");
    if (r.method() != "POST") return ServerResponse::error(405, "method not allowed");
    if (r.header("Authorization").rfind("token ", 0) != 0) return ServerResponse::error(401, "token is required");
    auto body = r.readBody(1 << 20);
    if (!body) return ServerResponse::error(400, body.error().message());
    auto parsed = parseJson(*body);
    if (!parsed || !parsed->is_object()) return ServerResponse::error(422, "bad comment");
    std::string text = getString(*parsed, "body").value_or("");
    int64_t id;
    {
      std::lock_guard lock(mu_);
      comments_.push_back({m[1].str(), parseInt64(m[2].str()).value_or(0), text});
      id = static_cast<int64_t>(comments_.size());
    }
    std::cout << "forgejo: comment on " << m[1].str() << "#" << m[2].str() << ": " << text << std::endl;
    JsonWriter w;
    w.beginObject().key("id").integer(id).key("body").string(text).endObject();
    return ServerResponse{201, {{"Content-Type", "application/json"}}, w.take()};
  }

  std::mutex mu_;
  std::vector<Comment> comments_;
  int deliveries_ = 0;
  // Not a login of the demo's commenters: the dispatcher ignores its own.
  static constexpr const char* kBotLogin = "tolva-demo-bot";

  const std::string relayUrl_;
  const std::string secret_;
  const std::string repo_;
  CurlHttpClient http_;
};

int usage() {
  std::cerr << "usage: tolva-sim --forgejo-port PORT --relay-url URL [--repo OWNER/NAME]   (secret in "
               "TOLVA_RELAY_SECRET)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int forgejoPort = 0;
  std::string relayUrl;
  std::string repo = "demo/tolva";
  if (argc % 2 != 1) return usage();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--forgejo-port") forgejoPort = std::atoi(argv[i + 1]);
    else if (flag == "--relay-url") relayUrl = argv[i + 1];
    else if (flag == "--repo") repo = argv[i + 1];
    else return usage();
  }
  const char* secret = std::getenv("TOLVA_RELAY_SECRET");
  if (forgejoPort <= 0 || forgejoPort > 65535 || relayUrl.empty() || repo.find('/') == std::string::npos ||
      secret == nullptr || *secret == '\0') {
    return usage();
  }

  initHttpClientGlobals();
  tolva::SignalQueue signals;
  Simulator sim(relayUrl, secret, repo);
  HttpServer forgejo;
  sim.attachForgejo(forgejo);
  if (auto st = forgejo.listen("127.0.0.1", static_cast<uint16_t>(forgejoPort)); !st) {
    std::cerr << "tolva-sim: " << st.error().message() << "\n";
    return 1;
  }
  std::thread forgejoThread([&] { (void)forgejo.serve(); });
  std::cout << "tolva-sim: forgejo on http://127.0.0.1:" << forgejoPort << ", webhooks to " << relayUrl << "/forgejo"
            << std::endl;
  signals.wait();
  forgejo.close();
  forgejoThread.join();
  return 0;
}

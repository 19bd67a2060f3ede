// tolva-sim: a webhook relay and a Forgejo server in one small process, for the
// demo (scripts/demo) and for trying tolva without a forge of one's own.
//
// Relay (--relay-port):
//   POST/DELETE /register       add / remove a registration (the relay contract)
//   GET  /_sim/registrations    the current registrations, a JSON array
//   POST /_sim/events           a forge event (WakeupEvent JSON); delivered to
//                               every matching registration's URL, replies
//                               with one line per delivery
// Forgejo (--forgejo-port):
//   POST /api/v1/repos/<owner>/<name>/issues/<n>/comments   records the comment
//   GET  /_sim/comments         one line per recorded comment: "#<n> <body>"
//
// It listens on 127.0.0.1 only. It calls registered URLs, so run it where
// those lead somewhere harmless (the demo runs it in a private network
// namespace).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "clients/relay_client.h"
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
  void attachRelay(HttpServer& server) {
    server.route({.path = "/register", .handler = [this](ServerRequest& r) { return handleRegister(r); }});
    server.route({.path = "/_sim/registrations", .handler = [this](ServerRequest&) {
      std::lock_guard lock(mu_);
      JsonWriter w;
      w.beginArray();
      for (const auto& reg : registrations_) w.raw(agentRegistrationJson(reg));
      w.endArray();
      return ServerResponse::json(w.take());
    }});
    server.route({.path = "/_sim/events", .handler = [this](ServerRequest& r) { return handleEvent(r); }});
  }

  void attachForgejo(HttpServer& server) {
    server.route({.path = "/_sim/comments", .handler = [this](ServerRequest&) {
      std::lock_guard lock(mu_);
      std::string text;
      for (const auto& c : comments_) text += "#" + std::to_string(c.issue) + " " + c.body + "\n";
      return ServerResponse{200, {{"Content-Type", "text/plain; charset=utf-8"}}, text};
    }});
    server.fallback([this](ServerRequest& r) { return handleComment(r); });
  }

 private:
  ServerResponse handleRegister(ServerRequest& r) {
    auto body = r.readBody(1 << 20);
    if (!body) return ServerResponse::error(400, body.error().message());
    auto parsed = parseJson(*body);
    if (!parsed || !parsed->is_object()) return ServerResponse::error(400, "bad registration");
    AgentRegistration reg;
    auto repo = getString(*parsed, "repo");
    auto issue = getInt64(*parsed, "issue");
    auto branch = getString(*parsed, "branch");
    auto url = getString(*parsed, "url");
    if (!repo || !issue || !branch || !url) return ServerResponse::error(400, "bad registration");
    reg = {*repo, *issue, *branch, *url};
    std::lock_guard lock(mu_);
    if (r.method() == "POST") {
      registrations_.push_back(reg);
      std::cout << "relay: registered " << agentRegistrationJson(reg) << std::endl;
      return ServerResponse::empty(201);
    }
    if (r.method() == "DELETE") {
      std::string key = agentRegistrationJson(reg);
      for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
        if (agentRegistrationJson(*it) == key) {
          registrations_.erase(it);
          std::cout << "relay: deregistered " << key << std::endl;
          return ServerResponse::empty(204);
        }
      }
      return ServerResponse::error(404, "registration not found");
    }
    return ServerResponse::error(405, "method not allowed");
  }

  ServerResponse handleEvent(ServerRequest& r) {
    if (r.method() != "POST") return ServerResponse::error(405, "method not allowed");
    auto body = r.readBody(1 << 20);
    if (!body) return ServerResponse::error(400, body.error().message());
    auto parsed = parseJson(*body);
    if (!parsed || !parsed->is_object()) return ServerResponse::error(400, "event is not a JSON object");
    std::string repo = getString(*parsed, "repo").value_or("");
    int64_t issue = getInt64(*parsed, "issue").value_or(0);
    std::string branch = getString(*parsed, "branch").value_or("");

    std::vector<AgentRegistration> targets;
    {
      std::lock_guard lock(mu_);
      for (const auto& reg : registrations_) {
        if (reg.repo != repo) continue;
        bool wildcard = reg.issue == 0 && reg.branch.empty();
        if (wildcard || (reg.issue != 0 && reg.issue == issue) ||
            (!reg.branch.empty() && reg.branch == branch)) {
          targets.push_back(reg);
        }
      }
    }
    // Deliver one after another, like a relay's worker would; the dispatcher
    // answers only once it has handled the event.
    std::string report;
    for (const auto& reg : targets) {
      HttpRequest req{"POST", reg.url, {{"Content-Type", "application/json"}}, *body,
                      std::chrono::seconds(30)};
      auto resp = http_.send(req);
      report += "delivered to " + reg.url + ": " +
                (resp ? "HTTP " + std::to_string(resp->status) : resp.error().message()) + "\n";
    }
    if (targets.empty()) report = "no matching registration\n";
    return ServerResponse{200, {{"Content-Type", "text/plain; charset=utf-8"}}, report};
  }

  ServerResponse handleComment(ServerRequest& r) {
    static const std::regex kCommentPath(R"(^/api/v1/repos/([^/]+/[^/]+)/issues/(-?\d+)/comments$)");
    std::smatch m;
    const std::string& path = r.path();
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
  std::vector<AgentRegistration> registrations_;
  std::vector<Comment> comments_;
  CurlHttpClient http_;
};

int usage() {
  std::cerr << "usage: tolva-sim --relay-port PORT --forgejo-port PORT\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int relayPort = 0, forgejoPort = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--relay-port") relayPort = std::atoi(argv[i + 1]);
    else if (flag == "--forgejo-port") forgejoPort = std::atoi(argv[i + 1]);
    else return usage();
  }
  if (relayPort <= 0 || forgejoPort <= 0 || argc != 5) return usage();

  initHttpClientGlobals();
  tolva::SignalQueue signals;
  Simulator sim;
  HttpServer relay, forgejo;
  sim.attachRelay(relay);
  sim.attachForgejo(forgejo);
  for (auto [server, port] : {std::pair{&relay, relayPort}, std::pair{&forgejo, forgejoPort}}) {
    if (auto st = server->listen("127.0.0.1", static_cast<uint16_t>(port)); !st) {
      std::cerr << "tolva-sim: " << st.error().message() << "\n";
      return 1;
    }
  }
  std::thread relayThread([&] { (void)relay.serve(); });
  std::thread forgejoThread([&] { (void)forgejo.serve(); });
  std::cout << "tolva-sim: relay on http://127.0.0.1:" << relayPort
            << ", forgejo on http://127.0.0.1:" << forgejoPort << std::endl;
  signals.wait();
  relay.close();
  forgejo.close();
  relayThread.join();
  forgejoThread.join();
  return 0;
}

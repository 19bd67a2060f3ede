// tolva-sim: a Forgejo server in one small process, for the demo
// (scripts/demo) and for trying tolva without a forge of one's own. It sends
// its webhook deliveries, signed like Forgejo's, to a relay (`tolva relay serve`).
//
// Forgejo (--forgejo-port), for the repository --repo (default demo/tolva):
//   GET  /api/v1/user           the token's user, "tolva-demo-bot" (any token)
//   GET  /api/v1/repos/<owner>/<name>   the repository (404 for another one)
//   POST /api/v1/repos/<owner>/<name>/issues/<n>/comments   records the comment
//   GET  /api/v1/repos/<owner>/<name>/issues/comments?since=&page=&limit=
//                               every comment made so far (through the API or
//                               as an event below), oldest first, paged
//   GET  /_sim/comments         one line per comment posted through the API:
//                               "#<n> <body>"
//   POST /_sim/events           a comment to make: {"repo","issue","title",
//                               "user","comment"}; sent to the relay's
//                               /forgejo as Forgejo's issue_comment delivery,
//                               signed with TOLVA_RELAY_SECRET (with
//                               ?signature=wrong, with another secret, and then
//                               no comment is made: the forge never saw it);
//                               each comment has an id of its own; replies
//                               with one line naming the relay's answer
//
// It listens on 127.0.0.1 only.
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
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
#include "support/time_point.h"

namespace {

using namespace tolva;

// Keeps a list of comments in memory and serves it through a small part of Forgejo's HTTP API,
// while passing made-up events on to a relay. A comment enters in one of two ways: an event posted
// to /_sim/events is recorded and then sent out as a webhook delivery, and a post to the API is
// recorded and sent nowhere. Both go through record(), which gives the id and time that the
// delivery, the API reply and the listing then share. One mutex guards the list and the delivery
// counter. main checks the flags, runs the server on a second thread and stops it on a signal.
struct Comment {
  // Place in the list plus one, so ids start at 1 and follow the order of arrival.
  int64_t id = 0;
  std::string repo;
  int64_t issue = 0;
  std::string user;
  std::string body;
  // Whole seconds only; see record().
  TimePoint created;
  bool fromApi = false;  // posted through the API (by the dispatcher)
};

// A query parameter of a request target, %XX and "+" decoded; "" when absent.
std::string queryValue(const std::string& target, const std::string& name) {
  std::size_t q = target.find('?');
  if (q == std::string::npos) return {};
  std::string query = target.substr(q + 1);
  // Walks the pieces between "&". For "a=1" the only piece ends at 3, the size, so at becomes 4
  // and the loop stops.
  for (std::size_t at = 0; at <= query.size();) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(at, end - at);
    // Moved on before the name is compared, or the continue below would look at the same piece
    // forever.
    at = end + 1;
    std::size_t eq = pair.find('=');
    // Without a "=", eq is npos and substr gives the whole piece, so a bare "page" counts as
    // present with an empty value. Names are compared undecoded, and the first match wins.
    if (pair.substr(0, eq) != name) continue;
    std::string raw = eq == std::string::npos ? "" : pair.substr(eq + 1), out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        // A literal plus sign has to arrive as %2B. This matters for a since time with an offset
        // such as +02:00, which would otherwise hold a space.
        out += ' ';
      } else if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
        // "%3A" gives stoi("3A", 16) = 58, a colon. The two isxdigit checks above keep stoi from
        // throwing on input that is not hex; a malformed or cut-off escape is copied as it stands.
        // The loop's own ++i skips the third character.
        out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += raw[i];
      }
    }
    return out;
  }
  return {};
}

// The handlers registered by attachForgejo capture this, so a Simulator must outlive the serving
// of the server it is attached to.
class Simulator {
 public:
  void attachForgejo(HttpServer& server) {
    server.route({.path = "/_sim/comments", .handler = [this](ServerRequest&) {
      std::lock_guard lock(mu_);
      std::string text;
      for (const auto& c : comments_) {
        // Comments that came in as events are left out, so this shows only what was posted back
        // through the API.
        if (c.fromApi) text += "#" + std::to_string(c.issue) + " " + c.body + "\n";
      }
      return ServerResponse{200, {{"Content-Type", "text/plain; charset=utf-8"}}, text};
    }});
    server.route({.path = "/_sim/events", .handler = [this](ServerRequest& r) { return handleEvent(r); }});
    // The API paths contain an owner, a name and a number, so they are matched by pattern in
    // handleComment, which takes every request the two fixed routes do not.
    server.fallback([this](ServerRequest& r) { return handleComment(r); });
  }

  // Both URLs are given without a trailing slash, because paths starting with "/" are appended to
  // them.
  Simulator(std::string relayUrl, std::string secret, std::string repo, std::string selfUrl)
      : relayUrl_(std::move(relayUrl)), secret_(std::move(secret)), repo_(std::move(repo)), self_(std::move(selfUrl)) {}

 private:
  // Builds the delivery, records the comment, writes the recorded id and time into the payload,
  // then sends it. Missing fields become "" or 0 and are not refused. Once the event is read, the
  // reply is 200 whatever the relay said; the relay's own status is in the text.
  ServerResponse handleEvent(ServerRequest& r) {
    if (r.method() != "POST") return ServerResponse::error(405, "method not allowed");
    auto body = r.readBody(1 << 20);
    if (!body) return ServerResponse::error(400, body.error().message());
    auto parsed = parseJson(*body);
    if (!parsed || !parsed->is_object()) return ServerResponse::error(400, "event is not a JSON object");
    const std::string repo = getString(*parsed, "repo").value_or("");
    const int64_t issue = getInt64(*parsed, "issue").value_or(0);
    const std::string user = getString(*parsed, "user").value_or("");
    const std::string text = getString(*parsed, "comment").value_or("");
    auto delivery = tolva::testing::commentCreated(repo, issue, getString(*parsed, "title").value_or(""), user, text);
    // Decides two things below: whether the comment is recorded at all, and which secret the
    // delivery is sent with.
    const bool wrong = r.target().find("signature=wrong") != std::string::npos;
    if (!wrong) {
      // The comment as the forge keeps it: its own id and time, in the
      // delivery and in the comments listing alike.
      const Comment c = record(repo, issue, user, text, false);
      // With exceptions turned off, unparsable text gives a discarded value that is not an object,
      // and the delivery then goes out as it was built.
      nlohmann::json payload = nlohmann::json::parse(delivery.body, nullptr, false);
      if (payload.is_object() && payload["comment"].is_object()) {
        payload["comment"]["id"] = c.id;
        payload["comment"]["created_at"] = payload["comment"]["updated_at"] = c.created.rfc3339();
        payload["comment"]["html_url"] = htmlUrl(c);
        // Must happen before sendDelivery, since the signature has to cover the body as it is
        // sent.
        delivery.body = payload.dump(2);
      }
    }
    std::string id;
    {
      // A lock of its own, because record() takes the same non-recursive mutex and must not be
      // called with it held. It is released before the send, so waiting for the relay does not
      // hold up the other handlers.
      std::lock_guard lock(mu_);
      id = "sim-delivery-" + std::to_string(++deliveries_);
    }
    auto resp = tolva::testing::sendDelivery(http_, relayUrl_ + "/forgejo", delivery,
                                             wrong ? secret_ + "-guessed" : secret_, id);
    // A send that fails gives its error message here. Otherwise the text reads like "HTTP 200:
    // ok", with trailing newlines cut so that the reply ends in exactly one.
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
    // rfind from position 0 is a starts-with test. "token " has six characters, so a longer header
    // carries at least one character of token; its value is not looked at.
    return auth.rfind("token ", 0) == 0 && auth.size() > 6;
  }

  ServerResponse handleUser(ServerRequest& r) {
    if (r.method() != "GET") return ServerResponse::error(405, "method not allowed");
    if (!hasToken(r)) return apiError(401, "token is required");
    JsonWriter w;
    // The id 1 and this login are the ones writeComment gives to comments made through the API, so
    // a client can tell its own comments in the listing.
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
    // main refuses a --repo without a slash, so this is found. For "demo/tolva" it is 4, giving
    // the owner "demo" and the name "tolva".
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

  Comment record(const std::string& repo, int64_t issue, const std::string& user, const std::string& body,
                 bool fromApi) {
    // Reading the size and appending happen under one lock, so two comments cannot get the same
    // id.
    std::lock_guard lock(mu_);
    // The time is rebuilt from its whole seconds, the same precision the listing compares by.
    Comment c{static_cast<int64_t>(comments_.size()) + 1, repo, issue, user, body,
              TimePoint(TimePoint::now().unixSeconds(), 0, 0), fromApi};
    comments_.push_back(c);
    // Returned as a copy: a reference into the vector could dangle as soon as another comment is
    // added.
    return c;
  }

  std::string htmlUrl(const Comment& c) const {
    // For issue 42 and id 7 in demo/tolva, self_ is followed by
    // /demo/tolva/issues/42#issuecomment-7. The delivery and the listing both use this, so their
    // links agree.
    return self_ + "/" + c.repo + "/issues/" + std::to_string(c.issue) + "#issuecomment-" + std::to_string(c.id);
  }

  // A comment as Forgejo's API writes it.
  void writeComment(JsonWriter& w, const Comment& c) const {
    // Used for the reply to a post and for each listing entry, so both have one shape. Comments
    // are not edited here, which is why both times are the same. All commenters from events share
    // the user id 3.
    w.beginObject()
        .key("id").integer(c.id)
        .key("html_url").string(htmlUrl(c))
        .key("pull_request_url").string("")
        .key("issue_url").string(self_ + "/" + c.repo + "/issues/" + std::to_string(c.issue))
        .key("user").beginObject().key("id").integer(c.fromApi ? 1 : 3).key("login").string(c.user)
            .key("username").string(c.user).endObject()
        .key("original_author").string("")
        .key("original_author_id").integer(0)
        .key("body").string(c.body)
        .key("assets").beginArray().endArray()
        .key("created_at").string(c.created.rfc3339())
        .key("updated_at").string(c.created.rfc3339())
        .endObject();
  }

  // GET .../issues/comments: oldest first, those updated at or after `since`,
  // `limit` a page (at most 50, as Forgejo's default MAX_RESPONSE_ITEMS).
  ServerResponse handleListing(ServerRequest& r, const std::string& repo) {
    if (r.method() != "GET") return ServerResponse::error(405, "method not allowed");
    if (!hasToken(r)) return apiError(401, "token is required");
    if (repo != repo_) return apiError(404, "The target couldn't be found.");
    std::optional<TimePoint> since;
    // An empty or absent since means no time filter; one that cannot be parsed is refused with 422
    // and not ignored.
    if (std::string text = queryValue(r.target(), "since"); !text.empty()) {
      Result<TimePoint> t = TimePoint::parseRfc3339(text);
      if (!t) return apiError(422, "invalid since: " + text);
      since = *t;
    }
    // A page that is missing, not a number or below 1 is read as the first.
    const int64_t page = std::max<int64_t>(1, parseInt64(queryValue(r.target(), "page")).value_or(1));
    int64_t limit = parseInt64(queryValue(r.target(), "limit")).value_or(50);
    // A limit of 0, a negative one or 200 all become 50, while 10 stays 10.
    if (limit <= 0 || limit > 50) limit = 50;
    std::vector<Comment> matching;
    {
      // Matches are copied out so that the JSON can be written without holding the lock.
      std::lock_guard lock(mu_);
      for (const Comment& c : comments_) {
        // Compared in whole seconds and inclusive: a client that asks from the time of the last
        // comment it saw gets that comment again and has to tell repeats by id.
        if (c.repo == repo && (!since || c.created.unixSeconds() >= since->unixSeconds())) matching.push_back(c);
      }
    }
    JsonWriter w;
    w.beginArray();
    // With 70 matches and a limit of 50, page 2 covers indexes 50 to 99 and writes 50 to 69; page
    // 3 is an empty array.
    for (std::size_t i = static_cast<std::size_t>((page - 1) * limit);
         i < matching.size() && i < static_cast<std::size_t>(page * limit); ++i) {
      writeComment(w, matching[i]);
    }
    w.endArray();
    ServerResponse reply = ServerResponse::json(w.take());
    // Counts the matches on all pages, not the entries in this reply, so a client can tell whether
    // to ask for more.
    reply.headers.emplace_back("X-Total-Count", std::to_string(matching.size()));
    return reply;
  }

  // Sorts all API requests by path, and handles a new comment itself once the others are ruled
  // out. The patterns cannot overlap: a repository path ends after the name, and the listing has
  // "comments" where a post has a number.
  ServerResponse handleComment(ServerRequest& r) {
    static const std::regex kCommentPath(R"(^/api/v1/repos/([^/]+/[^/]+)/issues/(-?\d+)/comments$)");
    static const std::regex kListingPath(R"(^/api/v1/repos/([^/]+/[^/]+)/issues/comments$)");
    static const std::regex kRepoPath(R"(^/api/v1/repos/([^/]+/[^/]+)$)");
    // Holds iterators into path, so path must stay alive and unchanged until the last use of m
    // below.
    std::smatch m;
    const std::string& path = r.path();
    if (path == "/api/v1/user") return handleUser(r);
    if (std::regex_match(path, m, kRepoPath)) return handleRepo(r, m[1].str());
    if (std::regex_match(path, m, kListingPath)) return handleListing(r, m[1].str());
    if (!std::regex_match(path, m, kCommentPath)) return ServerResponse::error(404, "404 page not found");
    if (r.method() != "POST") return ServerResponse::error(405, "method not allowed");
    if (r.header("Authorization").rfind("token ", 0) != 0) return ServerResponse::error(401, "token is required");
    auto body = r.readBody(1 << 20);
    if (!body) return ServerResponse::error(400, body.error().message());
    auto parsed = parseJson(*body);
    if (!parsed || !parsed->is_object()) return ServerResponse::error(422, "bad comment");
    std::string text = getString(*parsed, "body").value_or("");
    // Marked as coming from the API, which puts it in /_sim/comments. No webhook follows, unlike
    // for an event.
    const Comment c = record(m[1].str(), parseInt64(m[2].str()).value_or(0), kBotLogin, text, true);
    // endl flushes, so the line shows at once even when the output goes to a pipe or a file.
    std::cout << "forgejo: comment on " << m[1].str() << "#" << m[2].str() << ": " << text << std::endl;
    JsonWriter w;
    writeComment(w, c);
    return ServerResponse{201, {{"Content-Type", "application/json"}}, w.take()};
  }

  // Guards comments_ and deliveries_. The strings below are const and are read without it.
  std::mutex mu_;
  // Only appended to. Ids come from its size, so removing an entry would make a later id repeat.
  std::vector<Comment> comments_;
  // Counts deliveries with a wrong signature too, so these numbers can run ahead of the comment
  // ids.
  int deliveries_ = 0;
  // Not a login of the demo's commenters: the dispatcher ignores its own.
  static constexpr const char* kBotLogin = "tolva-demo-bot";

  const std::string relayUrl_;
  const std::string secret_;
  const std::string repo_;
  const std::string self_;  // this forge's base URL
  CurlHttpClient http_;
};

int usage() {
  std::cerr << "usage: tolva-sim --forgejo-port PORT --relay-url URL [--repo OWNER/NAME]   (secret in "
               "TOLVA_RELAY_SECRET)\n";
  // Exit status 2 for a wrong call, apart from the 1 that main returns when the port cannot be
  // opened.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int forgejoPort = 0;
  std::string relayUrl;
  std::string repo = "demo/tolva";
  // The program name plus pairs of flag and value makes argc odd, so a flag without its value ends
  // here.
  if (argc % 2 != 1) return usage();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    // atoi gives 0 for text that is not a number, which the range check below refuses.
    if (flag == "--forgejo-port") forgejoPort = std::atoi(argv[i + 1]);
    else if (flag == "--relay-url") relayUrl = argv[i + 1];
    else if (flag == "--repo") repo = argv[i + 1];
    else return usage();
  }
  const char* secret = std::getenv("TOLVA_RELAY_SECRET");
  // The port has to be in range before the cast to uint16_t further down, where 65536 would turn
  // into 0.
  if (forgejoPort <= 0 || forgejoPort > 65535 || relayUrl.empty() || repo.find('/') == std::string::npos ||
      secret == nullptr || *secret == '\0') {
    return usage();
  }

  // Comes before the Simulator, which holds a CurlHttpClient, and while the program still has one
  // thread.
  initHttpClientGlobals();
  tolva::SignalQueue signals;
  // Declared before the server and so destroyed after it, as the server's handlers point to it.
  Simulator sim(relayUrl, secret, repo, "http://127.0.0.1:" + std::to_string(forgejoPort));
  HttpServer forgejo;
  sim.attachForgejo(forgejo);
  // Done on the main thread, so a port already in use is reported and ends the program before
  // there is a thread to join.
  if (auto st = forgejo.listen("127.0.0.1", static_cast<uint16_t>(forgejoPort)); !st) {
    std::cerr << "tolva-sim: " << st.error().message() << "\n";
    return 1;
  }
  // serve() runs on its own thread so that main is free to wait for a signal.
  std::thread forgejoThread([&] { (void)forgejo.serve(); });
  std::cout << "tolva-sim: forgejo on http://127.0.0.1:" << forgejoPort << ", webhooks to " << relayUrl << "/forgejo"
            << std::endl;
  signals.wait();
  // close() has to come before join(), since it is what ends serve(). The join is needed too:
  // destroying a thread that is still joinable calls std::terminate.
  forgejo.close();
  forgejoThread.join();
  return 0;
}

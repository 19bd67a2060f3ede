// The whole road of a /claude request with real processes: a relay that
// delivers events, the real dispatcher, two real wakeup listeners in slot
// directories, the agents' reports, and a fake Forgejo.
//
// The listeners and the dispatcher register callback URLs with their LAN
// address, and this relay really calls them, so the flow runs only inside a
// private network namespace: the outer test re-runs this test binary under
// `unshare -rn`, where a veth pair gives the namespace the address 10.77.0.1
// and nothing can leave it.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "agent/log_wait.h"
#include "fakes/dispatcher_process.h"
#include "fakes/polling.h"
#include "fakes/signed_post.h"
#include "fakes/private_network.h"
#include "fakes/recording_server.h"
#include "fakes/tolva_process.h"
#include "support/http_client.h"

namespace tolva::agent {
namespace {

using namespace std::chrono_literals;
using namespace tolva::testing;
using tolva::agent::testing::fileOnce;
using tolva::agent::testing::fileWhenItHolds;

constexpr const char* kRepo = "ravik/tolva";

// Gives the standard output of a shell command, or empty text when popen() fails. The exit status
// is dropped, so a caller can judge only by the text.
std::string commandOutput(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(EndToEnd, RequestTravelsFromRelayThroughDispatcherToSlots) {
  tolva::testing::expectPassesInPrivateNetwork("EndToEndInNamespace.*", 45s);
}

// The relay as the system relies on it: POST /register adds a registration,
// DELETE with the same record removes it, and deliver() POSTs an event to
// every registered URL whose registration matches it.
class DeliveringRelay {
 public:
  std::string baseUrl() const { return server_.baseUrl(); }

  // Works out the live list by replaying the recorded calls: a POST adds its record, a DELETE
  // removes the records equal to it. Equality covers the whole JSON value, so a DELETE that
  // differs in one field leaves the registration standing.
  std::vector<nlohmann::json> registrations() const {
    std::vector<nlohmann::json> live;
    for (const auto& req : server_.requestsTo("/register")) {
      nlohmann::json reg = nlohmann::json::parse(req.body);
      if (req.method == "POST") {
        live.push_back(reg);
      } else if (req.method == "DELETE") {
        std::erase(live, reg);
      }
    }
    return live;
  }
  std::vector<tolva::testing::RecordedRequest> calls() const { return server_.requestsTo("/register"); }

  // Delivers one event; returns the URLs it went to, each answered 200.
  std::vector<std::string> deliver(const nlohmann::json& event) {
    std::vector<std::string> urls;
    for (const nlohmann::json& reg : registrations()) {
      if (reg.value("repo", "") != event.value("repo", "")) continue;
      int64_t issue = reg.value("issue", int64_t{0});
      std::string branch = reg.value("branch", "");
      bool wildcard = issue == 0 && branch.empty();
      bool matches = wildcard || (issue != 0 && issue == event.value("issue", int64_t{0})) ||
                     (!branch.empty() && branch == event.value("branch", ""));
      if (!matches) continue;
      std::string url = reg.value("url", "");
      HttpRequest req{.method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}},
                      .body = event.dump(), .timeout = 20s};
      // Signed at send time with the key the registration gave.
      tolva::testing::sign(req, reg.value("key", ""));
      Result<HttpResponse> resp = http_.send(req);
      EXPECT_TRUE(resp) << url << ": " << resp.error().message();
      if (resp) {
        EXPECT_EQ(resp->status, 200) << url << ": " << resp->body;
      }
      urls.push_back(url);
    }
    return urls;
  }

 private:
  RecordingServer server_;
  CurlHttpClient http_;
};

// A failed request becomes a default HttpResponse rather than a test failure, which lets
// eventually() poll a server that is still starting.
HttpResponse get(const std::string& url) {
  CurlHttpClient http;
  Result<HttpResponse> r = http.send(HttpRequest{.url = url, .timeout = 5s});
  return r ? *r : HttpResponse{};
}

nlohmann::json getJson(const std::string& url) {
  HttpResponse r = get(url);
  EXPECT_EQ(r.status, 200) << url;
  // With exceptions off, a body that is not JSON gives a discarded value instead of throwing here.
  return nlohmann::json::parse(r.body, nullptr, false);
}

// A final newline adds no empty entry, while blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

nlohmann::json commentEvent(int64_t issue, const std::string& title, const std::string& comment) {
  return {{"event", "issue_comment"}, {"repo", kRepo},   {"issue", issue},
          {"title", title},           {"user", "alice"}, {"comment", comment}};
}

// The exact log line expected for a dispatch, keys in alphabetical order. Title and intent are
// pasted in as they are, so the caller must pass them already escaped for JSON.
std::string dispatchLine(int64_t issue, const std::string& intent, const std::string& title) {
  return "WAKEUP {\"dispatcher_url\":\"http://10.77.0.1:18081\",\"event\":\"dispatch\",\"intent\":\"" + intent +
         "\",\"issue\":" + std::to_string(issue) + ",\"repo\":\"ravik/tolva\",\"title\":\"" + title +
         "\",\"user\":\"alice\"}";
}

// Collects the comment bodies sent for one issue and checks the token on each request, so the
// callers test the authorization header as well.
std::vector<std::string> commentsOn(const RecordingServer& forgejo, int64_t issue) {
  std::vector<std::string> bodies;
  for (const auto& req :
       forgejo.requestsTo("/api/v1/repos/ravik/tolva/issues/" + std::to_string(issue) + "/comments")) {
    EXPECT_EQ(req.header("Authorization"), "token e2e-token");
    bodies.push_back(nlohmann::json::parse(req.body).value("body", ""));
  }
  return bodies;
}

TEST(EndToEndInNamespace, RequestTravelsFromRelayThroughDispatcherToSlots) {
  if (!tolva::testing::insidePrivateNetwork()) {
    GTEST_SKIP() << "runs only inside the private network namespace that EndToEnd.* sets up";
  }
  // The private network: lo and one veth pair, nothing else.
  ASSERT_EQ(std::system("ip link add veth0 type veth peer name veth1 && "
                        "ip addr add 10.77.0.1/24 dev veth0 && ip link set veth0 up && "
                        "ip link set veth1 up && ip link set lo up"),
            0);
  for (const std::string& line : lines(commandOutput("ip -o link show"))) {
    ASSERT_TRUE(line.find(" lo:") != std::string::npos || line.find(" veth0@") != std::string::npos ||
                line.find(" veth1@") != std::string::npos)
        << "unexpected interface inside the namespace: " << line;
  }

  std::string work = tolva::testing::makeTempDir("tolva-e2e");

  RemoveOnExit cleanupWork{work};
  std::string slotDir[3] = {"", work + "/tolva-slot-1", work + "/tolva-slot-2"};
  std::string logFile[3] = {"", work + "/slot-1.log", work + "/slot-2.log"};
  for (int n : {1, 2}) std::filesystem::create_directories(slotDir[n] + "/src");

  RecordingServer forgejo;
  forgejo.fallback({201, "{}"});
  DeliveringRelay relay;
  const std::string dispatcherUrl = "http://127.0.0.1:18081";

  std::unique_ptr<BackgroundChild> listener[3];
  for (int n : {1, 2}) {
    listener[n] = std::make_unique<BackgroundChild>(ChildOptions{
        .args = {"agent", "wakeup", "--all", "--events", "dispatch,stop", "--relay", relay.baseUrl(),
                 "--dispatcher-url", dispatcherUrl, "--log-file", logFile[n]},
        .cwd = slotDir[n]});
  }
  for (int n : {1, 2}) {
    std::string port = std::to_string(19998 + n);
    ASSERT_TRUE(waitUntilServing(*listener[n], listenerReady(19998 + n))) << listener[n]->err();
    EXPECT_NE(listener[n]->err().find("url=http://10.77.0.1:" + port + "/wakeup\n"), std::string::npos)
        << listener[n]->err();
  }

  BackgroundChild dispatcher(ChildOptions{
      .args = {"dispatcher", "run", "--repo", kRepo, "--relay", relay.baseUrl(), "--port", "18081",
               "--slot", "tolva-slot-1=http://127.0.0.1:19999", "--slot",
               "tolva-slot-2=http://127.0.0.1:20000", "--forgejo-url", forgejo.baseUrl(),
               "--forgejo-token", "e2e-token", "--state-file", work + "/state.json"},
      .cwd = work});
  ASSERT_TRUE(tolva::testing::waitUntilServing(dispatcher, 18081)) << dispatcher.err();
  ASSERT_TRUE(eventually([&] { return get(dispatcherUrl + "/healthz").status == 200; }));
  ASSERT_EQ(relay.registrations().size(), 3u);
  EXPECT_EQ(relay.registrations().back(),
            nlohmann::json({{"repo", kRepo},
                            {"url", "http://10.77.0.1:18081/wakeup"},
                            {"key", tolva::testing::testRelayKey("http://10.77.0.1:18081/wakeup")},
                            {"token", "e2e-token"}}));

  // 1. A request reaches exactly one slot, as the dispatch message.
  EXPECT_EQ(relay.deliver(commentEvent(42, "Crash on <start>", "Seen it.\n/claude fix the crash\nthanks")).size(), 3u);
  const std::string firstLine = dispatchLine(42, "fix the crash", "Crash on \\u003cstart\\u003e");
  ASSERT_TRUE(eventually([&] {
    return !tolva::testing::readFile(logFile[1]).empty() || !tolva::testing::readFile(logFile[2]).empty();
  }));
  int a = tolva::testing::readFile(logFile[1]).empty() ? 2 : 1;  // the slot that took it
  int b = 3 - a;
  const std::string nameA = "tolva-slot-" + std::to_string(a);
  const std::string nameB = "tolva-slot-" + std::to_string(b);
  EXPECT_EQ(tolva::testing::readFile(logFile[a]), firstLine + "\n");
  EXPECT_EQ(tolva::testing::readFile(logFile[b]), "");
  EXPECT_EQ(commentsOn(forgejo, 42),
            std::vector<std::string>{"Picked up by **" + nameA + "** — I'll get started on: fix the crash"});
  // The relay's own event reached both listeners too; the filter kept it out of the log.
  nlohmann::json pendingB = getJson("http://127.0.0.1:" + std::to_string(19998 + b) + "/pending");
  ASSERT_EQ(pendingB.size(), 1u);
  EXPECT_EQ(pendingB[0].value("event", ""), "issue_comment");

  // 2. The agent reports its pull request from inside its worktree.
  auto opened = tolva::testing::runChild(ChildOptions{
      .args = {"agent", "opened-pr", "0x2B", "--dispatcher-url", dispatcherUrl}, .cwd = slotDir[a] + "/src"});
  EXPECT_EQ(opened.exitCode, 0) << opened.err;
  EXPECT_EQ(opened.out, "slot " + nameA + " recorded opened PR #43\n");
  nlohmann::json slots = getJson(dispatcherUrl + "/slots");
  EXPECT_EQ(slots["slots"][nameA].value("opened_pr", int64_t{0}), 43);
  EXPECT_EQ(slots["slots"][nameA].value("status", ""), "busy");

  // 3. The other slot takes the next request; a third one waits in the queue.
  relay.deliver(commentEvent(50, "Second", "/claude second task"));
  const std::string second = dispatchLine(50, "second task", "Second") + "\n";
  EXPECT_EQ(fileWhenItHolds(logFile[b], second), second);
  relay.deliver(commentEvent(51, "Third", "/claude third task"));
  EXPECT_EQ(commentsOn(forgejo, 51),
            std::vector<std::string>{"All slots are currently busy — your request has been queued and will "
                                     "be picked up when one becomes available."});
  nlohmann::json queue = getJson(dispatcherUrl + "/queue");
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0]["evt"].value("issue", int64_t{0}), 51);

  // 4. `agent done` frees the first slot, and the queued request is handed over.
  auto done = tolva::testing::runChild(
      ChildOptions{.args = {"agent", "done", "--dispatcher-url", dispatcherUrl}, .cwd = slotDir[a]});
  EXPECT_EQ(done.exitCode, 0) << done.err;
  EXPECT_EQ(done.out, "slot " + nameA + " marked free\n");
  ASSERT_TRUE(eventually([&] { return lines(tolva::testing::readFile(logFile[a])).size() == 2; }))
      << tolva::testing::readFile(logFile[a]) << dispatcher.err();
  EXPECT_EQ(lines(tolva::testing::readFile(logFile[a]))[1], dispatchLine(51, "third task", "Third"));
  ASSERT_TRUE(eventually([&] { return commentsOn(forgejo, 51).size() == 2; }));
  EXPECT_EQ(commentsOn(forgejo, 51)[1], "Picked up by **" + nameA + "** — I'll get started on: third task");
  EXPECT_EQ(getJson(dispatcherUrl + "/queue"), nlohmann::json::array());

  // 5. "/claude stop" stops the second slot and frees it.
  relay.deliver(commentEvent(50, "Second", "/claude STOP"));
  EXPECT_EQ(lines(fileOnce(logFile[b], [&](const std::string& t) { return lines(t).size() >= 2; })),
            (std::vector<std::string>{dispatchLine(50, "second task", "Second"),
                                      R"(WAKEUP {"event":"stop","issue":50,"repo":"ravik/tolva"})"}));
  EXPECT_EQ(commentsOn(forgejo, 50).back(), "Stopping work on this issue.");
  slots = getJson(dispatcherUrl + "/slots");
  EXPECT_EQ(slots["slots"][nameB].value("status", ""), "free");
  EXPECT_EQ(slots["slots"][nameA].value("status", ""), "busy");
  EXPECT_EQ(slots["slots"][nameA].value("assigned_issue", int64_t{0}), 51);

  // 6. Listeners stop: they withdraw their registrations and report their slots free.
  for (int n : {1, 2}) {
    listener[n]->signal(SIGTERM);
    EXPECT_EQ(listener[n]->wait(), 0) << listener[n]->err();
    EXPECT_NE(listener[n]->err().find("deregistered\nnotified dispatcher: slot=tolva-slot-" +
                                      std::to_string(n) + " free\n"),
              std::string::npos)
        << listener[n]->err();
  }
  slots = getJson(dispatcherUrl + "/slots");
  EXPECT_EQ(slots["slots"][nameA].value("status", ""), "free");
  EXPECT_EQ(relay.registrations().size(), 1u);

  dispatcher.signal(SIGTERM);
  EXPECT_EQ(dispatcher.wait(), 0) << dispatcher.err();
  EXPECT_TRUE(relay.registrations().empty());
}

}  // namespace
}  // namespace tolva::agent

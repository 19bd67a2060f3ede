// The dispatcher as a whole under concurrent load, over real HTTP.
#include "dispatcher/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <random>
#include <set>

#include "dispatcher/state_file.h"
#include "dispatcher_harness.h"
#include "support/http_server.h"
#include "support/json_reader.h"

namespace tolva::dispatcher::testing {
namespace {

TEST(Dispatcher, DuplicateSlotNamesKeepTheLaterUrl) {
  Harness h({{"slot-1", "http://127.0.0.1:1"}, {"slot-2", "http://127.0.0.1:2"},
             {"slot-1", "http://127.0.0.1:3"}}, kOverHttp);
  auto slots = h.dispatcher->slotsSnapshot();
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots.at("slot-1").config.url, "http://127.0.0.1:3");
  EXPECT_EQ(slots.at("slot-1").status, "free");
}

// The dispatcher's routes on a loopback server.
struct Served {
  explicit Served(Dispatcher& d) : server(d.routes()) {
    if (auto st = server.listen("127.0.0.1", 0); !st) throw std::runtime_error(st.error().message());
    thread = std::thread([this] { (void)server.serve(); });
  }
  ~Served() {
    server.close();
    thread.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
  }
  HttpServer server;
  std::thread thread;
};

HttpResponse send(HttpClient& http, const std::string& method, const std::string& url,
                  const std::string& body = "") {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  if (!body.empty()) req.headers = {{"Content-Type", "application/json"}};
  req.timeout = std::chrono::seconds(30);
  auto r = http.send(req);
  if (!r) throw std::runtime_error(r.error().message());
  return *r;
}

// "Repo#issue" of every busy slot appears once.
void expectNoIssueHeldTwice(const std::map<std::string, PersistedSlot>& slots, const std::string& where) {
  std::set<std::pair<std::string, int64_t>> held;
  for (const auto& [name, s] : slots) {
    if (s.status != "busy") continue;
    EXPECT_TRUE(held.insert({s.assignedRepo, s.assignedIssue}).second)
        << where << ": issue " << s.assignedIssue << " held twice";
  }
}

// The state as /slots and /queue show it, in the state file's form.
std::string stateFromControlApi(HttpClient& http, const Served& served) {
  auto slots = parseJson(send(http, "GET", served.url("/slots")).body);
  auto queue = parseJson(send(http, "GET", served.url("/queue")).body);
  if (!slots || !queue) throw std::runtime_error("control API reply is not JSON");
  PersistedState st;
  std::map<std::string, PersistedSlot> out;
  for (const auto& [name, s] : (*slots)["slots"].items()) {
    PersistedSlot p;
    p.status = s["status"].get<std::string>();
    p.assignedIssue = s.value("assigned_issue", int64_t{0});
    p.assignedRepo = s.value("assigned_repo", std::string());
    p.assignedAt = *TimePoint::parseRfc3339(s["assigned_at"].get<std::string>());
    p.openedPr = s.value("opened_pr", int64_t{0});
    out[name] = p;
  }
  st.slots = out;
  std::vector<QueuedWork> q;
  for (const auto& item : *queue) {
    q.push_back(QueuedWork{*events::wakeupEventFromJson(item["evt"]), item["intent"].get<std::string>()});
  }
  st.queue = q;
  return encodedState(st);
}

// The agent session behind a slot, as far as the dispatcher can know it: it
// works on one issue from a dispatch until a stop for it, or until it reports
// itself free. A busy agent that gets new work for another issue (or a stop
// for another issue) has been handed out twice. While its free report is on
// its way the agent may be given anything (the dispatcher may already have
// taken the report); once answered, the agent is idle. A message for the
// issue it last reported itself free from may still come after that answer:
// a follow-up the dispatcher sent before it took the report travels on a
// connection of its own. Such a message is no new work.
class AgentModel {
 public:
  void onMessage(const std::string& body) {
    auto v = parseJson(body);
    if (!v || !v->is_object()) return;
    const std::string event = (*v)["event"].get<std::string>();
    const int64_t issue = (*v)["issue"].get<int64_t>();
    std::lock_guard lock(mu_);
    if (!checking_ || state_ == State::kReporting || issue == lastReported_) return;
    if (state_ == State::kBusy && issue_ != issue) {
      violations_.push_back(event + " for " + std::to_string(issue) + " while busy on " +
                            std::to_string(issue_));
    }
    if (event == "dispatch") {
      state_ = State::kBusy;
      issue_ = issue;
    } else if (event == "stop") {
      state_ = State::kIdle;
    }
  }
  // Busy -> reporting itself free; false when not busy.
  bool startReporting() {
    std::lock_guard lock(mu_);
    if (state_ != State::kBusy) return false;
    state_ = State::kReporting;
    lastReported_ = issue_;
    return true;
  }
  void reported() {
    std::lock_guard lock(mu_);
    state_ = State::kIdle;
  }
  void stopChecking() {
    std::lock_guard lock(mu_);
    checking_ = false;
  }
  std::vector<std::string> violations() const {
    std::lock_guard lock(mu_);
    return violations_;
  }

 private:
  enum class State { kIdle, kBusy, kReporting };
  mutable std::mutex mu_;
  State state_ = State::kIdle;
  int64_t issue_ = 0;
  int64_t lastReported_ = 0;  // the issue this agent last reported itself free from
  bool checking_ = true;
  std::vector<std::string> violations_;
};

// A few hundred concurrent /claude requests over a few dozen issues, mixed
// with slot-free reports (made by the agents when they finish), opened-PR
// reports, stops and closed pull requests. Each
// issue's events come from one driver thread in order (the relay's request is
// answered only after its event was handled), different issues race.
TEST(Dispatcher, StressKeepsEveryRequestExactlyOnce) {
  constexpr int kSlots = 4, kDrivers = 6, kIssues = 30, kOpsPerDriver = 60;
  std::vector<std::unique_ptr<FakeSlot>> fakeSlots;
  std::vector<std::unique_ptr<AgentModel>> agents;
  std::vector<SlotConfig> configs;
  for (int i = 1; i <= kSlots; ++i) {
    auto slot = std::make_unique<FakeSlot>("slot-" + std::to_string(i));
    agents.push_back(std::make_unique<AgentModel>());
    slot->server.handle("/wakeup", [i, agent = agents.back().get()](const RecordedRequest& r) {
      agent->onMessage(r.body);
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + i % 3));
      return ServerResponse::empty();
    });
    configs.push_back({slot->name, slot->url()});
    fakeSlots.push_back(std::move(slot));
  }
  std::string dir = tolva::testing::makeTempDir();
  std::string path = dir + "/state.json";
  Harness h(configs, kOverHttp, path);
  CurlHttpClient http;
  {
    Served served(*h.dispatcher);

    std::atomic<bool> running{true}, driversDone{false};
    std::atomic<int> fileReads{0}, apiReads{0};
    std::thread fileReader([&] {
      while (running) {
        std::string text = tolva::testing::readFile(path);
        if (text.empty()) continue;  // not written yet
        auto st = decodeState(text);
        ASSERT_TRUE(st) << "state file not one whole document: " << text;
        ASSERT_TRUE(st->slots);
        expectNoIssueHeldTwice(*st->slots, "state file");
        ++fileReads;
      }
    });
    std::thread apiReader([&] {
      CurlHttpClient client;
      while (running) {
        auto v = parseJson(send(client, "GET", served.url("/slots")).body);
        ASSERT_TRUE(v);
        std::map<std::string, PersistedSlot> slots;
        for (const auto& [name, s] : (*v)["slots"].items()) {
          slots[name] = PersistedSlot{s["status"].get<std::string>(), s.value("assigned_issue", int64_t{0}),
                                      s.value("assigned_repo", std::string())};
        }
        expectNoIssueHeldTwice(slots, "/slots");
        ++apiReads;
      }
    });

    // Work intents per issue in the order they were sent (and handled).
    std::vector<std::vector<std::string>> intents(kIssues + 1);
    // A stop or a closed pull request after an issue's last work request:
    // that request may have been withdrawn from the queue.
    std::vector<char> stoppedAfterLast(kIssues + 1, 0);
    std::vector<std::thread> drivers;
    for (int d = 0; d < kDrivers; ++d) {
      drivers.emplace_back([&, d] {
        CurlHttpClient client;
        std::mt19937 rng(1000 + d);
        for (int op = 0; op < kOpsPerDriver; ++op) {
          int issue = d + 1 + kDrivers * static_cast<int>(rng() % (kIssues / kDrivers));
          int kind = static_cast<int>(rng() % 100);
          std::string body;
          if (kind < 80) {
            std::string intent = "w" + std::to_string(d) + "-" + std::to_string(op);
            intents[issue].push_back(intent);
            stoppedAfterLast[issue] = 0;
            body = commentEvent(issue, "/claude " + intent);
          } else if (kind < 90) {
            stoppedAfterLast[issue] = 1;
            body = commentEvent(issue, "/claude stop");
          } else {
            stoppedAfterLast[issue] = 1;
            body = "{\"event\":\"pull_request_closed\",\"repo\":\"owner/name\",\"issue\":" +
                   std::to_string(issue) + ",\"status\":\"merged\"}";
          }
          EXPECT_EQ(send(client, "POST", served.url("/wakeup"), body).status, 200);
        }
      });
    }
    std::thread reporter([&] {
      CurlHttpClient client;
      std::mt19937 rng(7);
      for (int i = 0; !driversDone || i < 20; ++i) {
        const int n = static_cast<int>(rng() % kSlots);
        const std::string slot = "slot-" + std::to_string(1 + n);
        if (i % 6 == 5) {
          send(client, "POST", served.url("/slot/opened-pr"),
               "{\"slot\":\"" + slot + "\",\"pr\":" + std::to_string(1 + rng() % kIssues) + "}");
        } else if (agents[n]->startReporting()) {
          EXPECT_EQ(send(client, "POST", served.url("/slot/free"), "{\"slot\":\"" + slot + "\"}").status, 200);
          agents[n]->reported();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    for (auto& t : drivers) t.join();
    driversDone = true;
    reporter.join();
    h.dispatcher->waitForBackgroundTasks();
    running = false;
    fileReader.join();
    apiReader.join();
    EXPECT_GT(fileReads, 0);
    EXPECT_GT(apiReads, 0);

    // Quiescent: the file holds exactly what the control API shows.
    EXPECT_EQ(tolva::testing::readFile(path), stateFromControlApi(http, served));
    std::set<int64_t> queuedOnce;
    for (const QueuedWork& q : h.dispatcher->queueSnapshot()) {
      EXPECT_TRUE(queuedOnce.insert(q.evt.issue).second) << "issue " << q.evt.issue << " queued twice";
    }

    // No slot was handed out twice.
    for (size_t a = 0; a < agents.size(); ++a) {
      const auto& agent = agents[a];
      EXPECT_TRUE(agent->violations().empty()) << agent->violations().front() << [&] {
        std::string out = "\nthe dispatcher's log for slot-" + std::to_string(a + 1) + ":\n";
        for (const std::string& line : h.log.lines()) {
          if (line.find("slot-" + std::to_string(a + 1)) != std::string::npos) out += "  " + line + "\n";
        }
        return out;
      }();
      agent->stopChecking();
    }

    // Free every slot until the queue is empty.
    for (int round = 0; round < 4 * kIssues && !h.dispatcher->queueSnapshot().empty(); ++round) {
      for (int i = 1; i <= kSlots; ++i) {
        send(http, "POST", served.url("/slot/free"), "{\"slot\":\"slot-" + std::to_string(i) + "\"}");
      }
      h.dispatcher->waitForBackgroundTasks();
    }
    EXPECT_TRUE(h.dispatcher->queueSnapshot().empty());
    EXPECT_EQ(tolva::testing::readFile(path), stateFromControlApi(http, served));

    // Every work request reached a slot at most once; the last request of
    // each issue reached one (earlier ones may have been replaced while
    // queued), unless a stop came after it while it was still queued.
    std::map<std::string, int> delivered;
    for (const auto& slot : fakeSlots) {
      for (const std::string& body : slot->wakeups()) {
        auto v = parseJson(body);
        ASSERT_TRUE(v);
        if ((*v)["event"] == "dispatch") ++delivered[(*v)["intent"].get<std::string>()];
      }
    }
    for (const auto& [intent, n] : delivered) EXPECT_EQ(n, 1) << intent << " delivered " << n << " times";
    int requests = 0;
    for (int issue = 1; issue <= kIssues; ++issue) {
      requests += static_cast<int>(intents[issue].size());
      if (intents[issue].empty() || stoppedAfterLast[issue]) continue;
      EXPECT_EQ(delivered.count(intents[issue].back()), 1u)
          << "last request of issue " << issue << " (" << intents[issue].back() << ") was lost";
    }
    EXPECT_GT(requests, 150);
    // No request was dropped: slots never failed. And the run went through
    // every route: queueing, draining, follow-ups, stops.
    std::map<std::string, int> seen;
    for (const std::string& line : h.log.lines()) {
      EXPECT_EQ(line.find("unreachable"), std::string::npos) << line;
      EXPECT_EQ(line.find("failed"), std::string::npos) << line;
      for (const char* kind : {"dispatcher: queued issue=", "dispatcher: queue drain: assigned",
                               "dispatcher: routed follow-up", "dispatcher: updated queued intent",
                               "marked free after stop", "dispatcher: assigned issue="}) {
        if (line.find(kind) != std::string::npos) ++seen[kind];
      }
    }
    EXPECT_EQ(seen.size(), 6u);
    for (const auto& [kind, n] : seen) std::cout << "  " << kind << ": " << n << "\n";
  }
}

}  // namespace
}  // namespace tolva::dispatcher::testing

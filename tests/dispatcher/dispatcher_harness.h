// In-process doubles for the dispatcher tests: a recording commenter, a
// captured log, fake slot listeners and a request object for calling handlers
// directly.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "cli/defaults.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/state_file.h"
#include "fakes/failure_switch.h"
#include "fakes/fake_slot_client.h"
#include "fakes/recording_server.h"
#include "fakes/settable_clock.h"
#include "fakes/tolva_process.h"
#include "support/http_client.h"
#include "support/logger.h"

namespace tolva::dispatcher::testing {

using namespace std::chrono_literals;
using tolva::testing::CannedReply;
using tolva::testing::RecordedRequest;
using tolva::testing::RecordingServer;

struct PostedComment {
  std::string repo;
  int64_t issue = 0;
  std::string body;
  bool operator==(const PostedComment&) const = default;
};

inline void PrintTo(const PostedComment& c, std::ostream* os) {
  *os << "{" << c.repo << " #" << c.issue << " " << c.body << "}";
}

class RecordingCommenter : public ForgejoCommenter, public tolva::testing::FailureSwitch {
 public:
  Status postComment(const std::string& repo, int64_t issue, const std::string& body) override {
    std::lock_guard lock(mu_);
    comments_.push_back({repo, issue, body});
    cv_.notify_all();
    if (std::string failure = this->failure(); !failure.empty()) return fail(failure);
    return ok();
  }
  std::vector<PostedComment> comments() const {
    std::lock_guard lock(mu_);
    return comments_;
  }
  bool waitFor(size_t n, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return comments_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<PostedComment> comments_;
};

// A token login that is known (or not) from the start; counts the askings.
class FixedTokenLogin : public TokenLogin {
 public:
  explicit FixedTokenLogin(std::optional<std::string> login) : login_(std::move(login)) {}
  std::optional<std::string> login() override {
    std::lock_guard lock(mu_);
    ++asked_;
    return login_;
  }
  void set(std::optional<std::string> login) {
    std::lock_guard lock(mu_);
    login_ = std::move(login);
  }
  int asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> login_;
  int asked_ = 0;
};

// Log lines without their time-stamp prefix and newline.
class CapturedLog {
 public:
  CapturedLog()
      : logger_([this](std::string_view line) { add(line); },
                [] { return TimePoint(1740816902, 0, 3600); }) {}
  Logger& logger() { return logger_; }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool contains(const std::string& line) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  bool waitFor(const std::string& line, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    });
  }

 private:
  void add(std::string_view line) {
    std::string s(line);
    if (s.size() >= 20) s.erase(0, 20);  // "2025/03/01 09:15:02 "
    if (!s.empty() && s.back() == '\n') s.pop_back();
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(s));
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  Logger logger_;
};

// A slot's wakeup listener: /healthz names the slot, /wakeup accepts.
struct FakeSlot {
  explicit FakeSlot(const std::string& name) : name(name) {
    server.reply("/healthz", CannedReply{200, "{\"slot\":\"" + name + "\"}"});
  }
  std::string url() const { return server.baseUrl(); }
  std::vector<std::string> wakeups() const {
    std::vector<std::string> out;
    for (const auto& r : server.requestsTo("/wakeup")) out.push_back(r.body);
    return out;
  }
  size_t healthChecks() const { return server.requestsTo("/healthz").size(); }
  std::string name;
  RecordingServer server;
};

// The names in a directory, sorted.
inline std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The URL of a slot that only the fake slot client reaches.
inline std::string fakeUrl(const std::string& name) { return "http://" + name + ".invalid"; }

// A URL where nothing listens, and nothing will while the test runs.
inline std::string deadUrl() {
  return "http://127.0.0.1:" + std::to_string(tolva::testing::refusingPort());
}

// A request for calling a handler without a server.
class FakeRequest : public ServerRequest {
 public:
  FakeRequest(std::string method, std::string body = "", bool readFails = false)
      : method_(std::move(method)), body_(std::move(body)), readFails_(readFails) {}
  const std::string& method() const override { return method_; }
  const std::string& target() const override { return path_; }
  const std::string& path() const override { return path_; }
  std::string header(std::string_view) const override { return {}; }
  Result<std::string> readBody(std::size_t limit) override {
    bodyRead = true;
    if (readFails_) return fail("unexpected EOF");
    return body_.substr(0, std::min(limit, body_.size()));
  }
  bool bodyRead = false;

 private:
  std::string method_, body_, path_ = "/";
  bool readFails_;
};

inline TimePoint fixedNow() { return TimePoint(1740820502, 123456000, 3600); }  // 2025-03-01T10:15:02.123456+01:00

// Slots reached over real loopback HTTP (FakeSlot listeners), for the tests
// about that exchange.
struct OverHttp {};
inline constexpr OverHttp kOverHttp{};

// A dispatcher over the fake slot client `slots` (no HTTP), or over real
// loopback HTTP when asked, a recording commenter and a captured log.
struct Harness {
  explicit Harness(std::vector<SlotConfig> slots, std::string stateFile = "")
      : Harness(SlotTable(slots), std::move(stateFile), nullptr) {}
  Harness(std::vector<SlotConfig> slots, OverHttp, std::string stateFile = "")
      : Harness(SlotTable(slots), kOverHttp, std::move(stateFile)) {}
  Harness(SlotTable table, OverHttp, std::string stateFile)
      : Harness(std::move(table), std::move(stateFile), &httpSlots) {}
  // Over a prepared table and, when given, another slot client.
  Harness(SlotTable table, std::string stateFile, SlotClient* client, TaskStarter starter = {})
      : dispatcher(std::make_unique<Dispatcher>(
            DispatcherConfig{.selfUrl = defaultDispatcherUrl(), .stateFile = std::move(stateFile)},
            std::move(table),
            DispatcherDeps{commenter, client ? *client : slots, log.logger(),
                           [this] { return clock(); }, std::move(starter)})),
        routeTable(dispatcher->routes()) {}

  TimePoint clock() { return clock_.now(); }
  void setNow(TimePoint t) { clock_.set(t); }

  // Calls a handler of one of the dispatcher's parts directly.
  template <class Part>
  ServerResponse call(ServerResponse (Part::*handler)(ServerRequest&), std::string method, std::string body = "") {
    FakeRequest req(std::move(method), std::move(body));
    return (part<Part>().*handler)(req);
  }
  template <class Part>
  Part& part() {
    if constexpr (std::is_same_v<Part, ControlApi>) {
      return dispatcher->controlApi();
    } else if constexpr (std::is_same_v<Part, SlotFeedback>) {
      return dispatcher->slotFeedback();
    } else {
      static_assert(std::is_same_v<Part, Intake>);
      return dispatcher->intake();
    }
  }
  // The dispatcher's route for `path`, as the server is given it.
  const Route& route(const std::string& path) const {
    for (const Route& r : routeTable) {
      if (r.path == path) return r;
    }
    throw std::runtime_error("no route for " + path);
  }
  // Answers a request as the server does: through the route, method check included.
  ServerResponse answer(const std::string& path, ServerRequest& req) { return tolva::answer(route(path), req); }
  ServerResponse request(const std::string& path, std::string method, std::string body = "") {
    FakeRequest req(std::move(method), std::move(body));
    return answer(path, req);
  }
  // Delivers an event the way the relay does.
  ServerResponse deliver(const std::string& eventJson) { return request("/wakeup", "POST", eventJson); }
  SlotState slot(const std::string& name) const { return dispatcher->slotsSnapshot().at(name); }

  tolva::testing::FakeSlotClient slots;
  CurlHttpClient http;
  HttpSlotClient httpSlots{http};
  RecordingCommenter commenter;
  CapturedLog log;
  tolva::testing::SettableClock clock_{fixedNow()};
  std::unique_ptr<Dispatcher> dispatcher;
  const std::vector<Route> routeTable;
};

// The state file's bytes, through the program's one encoder.
inline std::string encodedSnapshot(const StateSnapshot& snapshot) {
  std::string storage, out;
  for (std::string_view piece : snapshotPieces(snapshot, storage)) out += piece;
  return out;
}
inline std::string encodedState(const PersistedState& state) { return encodedSnapshot(snapshotOf(state)); }

// A table of the configured slots with some of them set to the given states,
// and the given queue.
inline SlotTable tableWith(const std::vector<SlotConfig>& slots,
                           const std::map<std::string, PersistedSlot>& state,
                           const std::vector<QueuedWork>& queue = {}) {
  SlotTable t(slots);
  for (const auto& [name, p] : state) {
    SlotState& s = t.slots.at(name);
    s.status = p.status;
    s.assignedIssue = p.assignedIssue;
    s.assignedRepo = p.assignedRepo;
    s.assignedAt = p.assignedAt;
    s.openedPr = p.openedPr;
  }
  for (const QueuedWork& q : queue) appendQueued(t, q, encodeQueuedFragment(q));
  return t;
}

// An "issue_comment" event on owner/name.
inline std::string commentEvent(int64_t issue, const std::string& comment,
                                const std::string& repo = "owner/name") {
  return "{\"event\":\"issue_comment\",\"repo\":\"" + repo + "\",\"issue\":" +
         std::to_string(issue) + ",\"title\":\"Title " + std::to_string(issue) +
         "\",\"user\":\"alice\",\"comment\":\"" + comment + "\"}";
}

}  // namespace tolva::dispatcher::testing

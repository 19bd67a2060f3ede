// `dispatcher status` against a fake dispatcher and fake listeners: the
// view it builds, the identity checks made side by side, its outputs, and a
// dispatcher that is down.
#include "dispatcher/status_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "dispatcher/dispatcher_options.h"
#include "dispatcher_harness.h"
#include "fakes/fake_world.h"

namespace tolva::dispatcher::testing {
namespace {

using tolva::testing::ChildResult;
using tolva::testing::runChild;

// /slots and /queue of a dispatcher with the slots at the given URLs.
struct FakeDispatcher {
  // Builds the /slots reply by hand. Only the name tolva-slot-1 gives a busy slot, with issue 42,
  // pull request 57 and a real time; any other name gives a free slot with the zero time and
  // without the issue, repository and pull request keys. A test picks its slot states by the names
  // it passes.
  FakeDispatcher(const std::vector<std::pair<std::string, std::string>>& slots, std::string queue) {
    std::string table;
    for (const auto& [name, url] : slots) {
      if (!table.empty()) table += ",";
      bool busy = name == "tolva-slot-1";
      table += "\"" + name + "\":{\"Config\":{\"Name\":\"" + name + "\",\"URL\":\"" + url + "\"},\"status\":\"" +
               (busy ? "busy" : "free") + "\"" +
               (busy ? ",\"assigned_issue\":42,\"assigned_repo\":\"demo/tolva\"" : "") +
               ",\"assigned_at\":\"" + (busy ? "2025-03-01T09:10:02Z" : "0001-01-01T00:00:00Z") + "\"" +
               (busy ? ",\"opened_pr\":57" : "") + "}";
    }
    // queue_length is fixed at 1 and does not follow the queue argument, so the number of waiting
    // requests has to be checked through /queue.
    server.reply("GET", "/slots", CannedReply{200, "{\"queue_length\":1,\"slots\":{" + table + "}}\n"});
    server.reply("GET", "/queue", CannedReply{200, queue});
  }
  RecordingServer server;
};

const std::string kQueue =
    R"([{"evt":{"event":"issue_comment","repo":"demo/tolva","issue":44,"title":"t","user":"alice",)"
    R"("comment":"/claude bump it"},"intent":"bump it"}])"
    "\n";

TEST(StatusCommand, ChecksEveryListenerAtOnce) {
  FakeSlot right("tolva-slot-1"), other("tolva-slot-2"), slow("tolva-slot-4");
  // The listener at the URL of tolva-slot-2 gives another name, which is what the identity check
  // has to notice.
  other.server.reply("/healthz", CannedReply{200, "{\"slot\":\"tolva-slot-9\"}"});
  // Each slow listener takes a second: checked one after another they would
  // take three.
  FakeSlot slow2("tolva-slot-5"), slow3("tolva-slot-6");
  for (FakeSlot* s : {&slow, &slow2, &slow3}) {
    // The slow listeners still give their own names, so the delay is the only thing that sets them
    // apart from a good one.
    s->server.reply("/healthz", CannedReply{200, "{\"slot\":\"" + s->name + "\"}", {}, 1s});
  }
  FakeDispatcher d({{"tolva-slot-1", right.url()},
                    {"tolva-slot-2", other.url()},
                    {"tolva-slot-3", deadUrl()},
                    {"tolva-slot-4", slow.url()},
                    {"tolva-slot-5", slow2.url()},
                    {"tolva-slot-6", slow3.url()}},
                   kQueue);
  CurlHttpClient http;
  // steady_clock is not moved by changes to the system time, so the measured span can be trusted
  // as a duration.
  auto started = std::chrono::steady_clock::now();
  Result<StatusView> view = fetchStatus(http, d.server.baseUrl());
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(view) << view.error().message();
  // Side by side the checks need a little over one second, one after another at least three; 2.5
  // seconds lies between, with room for a busy machine.
  EXPECT_LT(took, 2500ms);
  ASSERT_EQ(view->slots.size(), 6u);
  EXPECT_EQ(view->slots[0].listener, ListenerCheck::kAnswers);
  EXPECT_EQ(view->slots[0].status, "busy");
  EXPECT_EQ(view->slots[0].issue, 42);
  EXPECT_EQ(view->slots[0].openedPr, 57);
  EXPECT_EQ(view->slots[0].assignedAt.rfc3339(), "2025-03-01T09:10:02Z");
  // The slots keep the order of their names, so index 1 is tolva-slot-2. Its detail is the name
  // that the listener gave, not the one that was expected.
  EXPECT_EQ(view->slots[1].listener, ListenerCheck::kOtherSlot);
  EXPECT_EQ(view->slots[1].listenerDetail, "tolva-slot-9");
  EXPECT_EQ(view->slots[2].listener, ListenerCheck::kUnreachable);
  EXPECT_EQ(view->slots[3].listener, ListenerCheck::kAnswers);
  ASSERT_EQ(view->queue.size(), 1u);
  EXPECT_EQ(view->queue[0].user, "alice");
  EXPECT_EQ(view->queue[0].intent, "bump it");
}

// The catch-up count comes from the dispatcher's metrics, when it has it.
TEST(StatusCommand, CaughtUpCountFromTheMetrics) {
  FakeSlot slot("tolva-slot-1");
  FakeDispatcher d({{"tolva-slot-1", slot.url()}}, "[]");
  CurlHttpClient http;
  struct Case {
    CannedReply metrics;
    std::optional<int64_t> caughtUp;
  } cases[] = {
      {CannedReply{200, "# TYPE tolva_dispatcher_caught_up_total counter\ntolva_dispatcher_caught_up_total 2\n"}, 2},
      {CannedReply{200, "tolva_slots_busy 1\n"}, std::nullopt},
      {CannedReply{404, "404 page not found\n"}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The reply is replaced on the same server in each round, so nothing but the metrics differs
    // between the cases.
    d.server.reply("GET", "/metrics", c.metrics);
    Result<StatusView> view = fetchStatus(http, d.server.baseUrl());
    // Metrics that lack the counter, or a 404 in their place, leave the count unset; the status
    // itself must still be fetched.
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ(view->caughtUp, c.caughtUp) << c.metrics.body;
  }
}

TEST(StatusCommand, ABrokenDispatcherReplyIsAnError) {
  // The queue cases come with a valid, empty slot table, so that reading gets as far as /queue and
  // the error can only come from there.
  struct Case {
    std::string slots, queue, error;
  } cases[] = {
      {"[]", "[]", "reading /slots: no slot table"},
      {R"({"slots":{"s":{"status":1}}})", "[]", "reading /slots: slot s: json: cannot unmarshal number into Go struct field .status of type string"},
      {R"({"slots":{}})", "{}", "reading /queue: not a list"},
      {R"({"slots":{}})", "[1]", "reading /queue: json: cannot unmarshal number"},
      {"not json", "[]", "reading http://"},
  };
  for (const Case& c : cases) {
    RecordingServer d;
    d.reply("/slots", CannedReply{200, c.slots});
    d.reply("/queue", CannedReply{200, c.queue});
    CurlHttpClient http;
    Result<StatusView> view = fetchStatus(http, d.baseUrl());
    ASSERT_FALSE(view) << c.slots;
    // Only the start of the message is compared: for a body that is not JSON the expected text
    // stops right before the server's address, which the test does not know beforehand.
    EXPECT_TRUE(view.error().message().starts_with(c.error)) << view.error().message();
  }
}

TEST(StatusCommand, TableJsonAndWatch) {
  FakeSlot right("tolva-slot-1");
  FakeDispatcher d({{"tolva-slot-1", right.url()}}, kQueue);
  tolva::testing::FakeWorld fake;
  CurlHttpClient http;
  fake.world.http = &http;
  // The clock stands at 09:15:02 UTC on 2025-03-01. The busy slot was assigned at 09:10:02, hence
  // the 5m in the SINCE column.
  fake.world.now = [] { return TimePoint(1740820502, 0, 0); };

  // The slash at the end of the URL is deliberate: the requests must still reach /slots and
  // /queue.
  StatusOptions table{.dispatcherUrl = d.server.baseUrl() + "/", .width = 80};
  ASSERT_TRUE(runStatus(table, fake.world));
  EXPECT_EQ(fake.out.str(),
            "SLOT          STATUS  ISSUE          SINCE  PR   LISTENER\n"
            "tolva-slot-1  busy    demo/tolva#42  5m     #57  ok\n"
            "\n"
            "Queue: 1 waiting\n"
            "#  ISSUE          USER   INTENT\n"
            "1  demo/tolva#44  alice  bump it\n");

  fake.out.str("");
  ASSERT_TRUE(runStatus(StatusOptions{.dispatcherUrl = d.server.baseUrl(), .json = true}, fake.world));
  auto v = nlohmann::json::parse(fake.out.str());
  EXPECT_EQ(v["slots"][0]["listener"], "ok");
  EXPECT_EQ(v["queue"][0]["issue"], 44);

  // --watch, bounded to three frames: each asks the dispatcher again.
  fake.out.str("");
  // Forgets the requests made for the table and the JSON, so that the count below belongs to the
  // watch alone.
  d.server.clear();
  // Without the frame limit the watch would have no end here; the short interval keeps the test
  // quick.
  StatusOptions watch{.dispatcherUrl = d.server.baseUrl(), .watch = true, .interval = 10ms, .frames = 3, .width = 80};
  ASSERT_TRUE(runStatus(watch, fake.world));
  EXPECT_EQ(d.server.requestsTo("/slots").size(), 3u);
  std::string frames = fake.out.str();
  EXPECT_EQ(frames.find('\x1b'), std::string::npos) << "no screen control when not on a terminal";
  std::size_t count = 0;
  // Each frame has one table header, and the search is case-sensitive, so names such as
  // tolva-slot-1 are not counted.
  for (std::size_t at = frames.find("SLOT "); at != std::string::npos; at = frames.find("SLOT ", at + 1)) ++count;
  EXPECT_EQ(count, 3u) << frames;
}

TEST(StatusCommand, DispatcherDownIsOneLineAndExitOne) {
  const std::string dead = deadUrl();
  ChildResult r = runChild({.args = {"dispatcher", "status", "--dispatcher-url", dead}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("dispatcher not answering at " + dead + ": Get \"" + dead + "/slots\"")) << r.err;
  // One newline in all of the error output means that nothing follows the message checked above.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;

  // --dispatcher-port names the local one.
  ChildResult byPort =
      runChild({.args = {"dispatcher", "status", "--dispatcher-port", dead.substr(dead.rfind(':') + 1)}});
  EXPECT_EQ(byPort.exitCode, 1);
  // The port is what follows the last colon of the dead URL, since the first colon belongs to the
  // scheme. The message must show that same URL again, so a bare port has to lead to the same
  // scheme and host.
  EXPECT_TRUE(byPort.err.starts_with("dispatcher not answering at " + dead + ":")) << byPort.err;
}

TEST(StatusCommand, AWordBesideTheFlagsIsRefusedNotIgnored) {
  FakeSlot slot("tolva-slot-1");
  FakeDispatcher d({{"tolva-slot-1", slot.url()}}, "[]");
  // The second set puts a valid flag after the word: the word must still be refused, and the
  // message names the word, not the flag.
  for (const std::vector<std::string>& words : {std::vector<std::string>{"extra-arg"},
                                                 std::vector<std::string>{"http://127.0.0.1:18082", "--json"}}) {
    std::vector<std::string> args = {"dispatcher", "status", "--dispatcher-url", d.server.baseUrl()};
    args.insert(args.end(), words.begin(), words.end());
    ChildResult r = runChild({.args = args});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.lastErrLine(), "unexpected argument \"" + words.front() +
                                   "\": dispatcher status takes no arguments (see --help)");
    // The dispatcher is up and would have answered, so an empty record shows that the arguments
    // are checked before any request.
    EXPECT_TRUE(d.server.requestsTo("/slots").empty()) << "nothing is asked before the words are refused";
  }
}

TEST(StatusCommand, ColourOnATerminalUnlessNoColor) {
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "needs script(1) for a terminal";
  FakeSlot right("tolva-slot-1");
  FakeDispatcher d({{"tolva-slot-1", right.url()}}, "[]");
  // One string rather than a list, because script takes the whole command as the single value of
  // its -c option.
  const std::string command = std::string(TOLVA_BINARY) + " dispatcher status --dispatcher-url " + d.server.baseUrl();
  auto onTerminal = [&](std::map<std::string, std::string> env) {
    // script runs the command on a terminal of its own; -e hands on the command's exit code, which
    // the checks below rely on, and /dev/null takes the recording.
    return runChild({.args = {"-qec", command, "/dev/null"}, .env = std::move(env), .program = "/usr/bin/script"});
  };
  ChildResult coloured = onTerminal({});
  EXPECT_EQ(coloured.exitCode, 0) << coloured.err;
  EXPECT_NE(coloured.out.find("\x1b[33mbusy\x1b[0m"), std::string::npos) << coloured.out;
  ChildResult plain = onTerminal({{"NO_COLOR", "1"}});
  EXPECT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_NE(plain.out.find("busy"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("\x1b["), std::string::npos) << plain.out;
  // Without a terminal there is no colour either, even though NO_COLOR is not given to this run.
  ChildResult piped = runChild({.args = {"dispatcher", "status", "--dispatcher-url", d.server.baseUrl()}});
  EXPECT_EQ(piped.out.find("\x1b["), std::string::npos) << piped.out;
}

}  // namespace
}  // namespace tolva::dispatcher::testing

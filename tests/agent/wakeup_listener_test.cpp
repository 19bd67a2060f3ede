// The real `tolva agent wakeup` process against a fake relay and a fake
// dispatcher on 127.0.0.1. The fake relay only records registrations; it never
// calls the URL registered with it.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "agent/log_wait.h"
#include "fakes/private_network.h"
#include "build_settings.h"
#include "fakes/recording_server.h"
#include "fakes/service_process.h"
#include "fakes/signed_post.h"
#include "fakes/tolva_process.h"
#include "support/http_client.h"

namespace tolva::agent {
namespace {

using namespace std::chrono_literals;
using namespace tolva::testing;
using tolva::agent::testing::fileWhenItHolds;

// Without FORGEJO_TOKEN and tea, the registration goes without a token.
const std::string kNoTokenLine =
    "no Forgejo token for " + std::string(settings::kDefaultForgejoHost) +
    " (set FORGEJO_TOKEN or configure tea): registering without one\n";

// A port that is free now, and the slot number N whose port N + 19998 it is.
struct SlotPort {
  uint16_t port;
  // 19999 gives slot 1 and 20001 gives slot 3. It stays positive because freeSlotPort takes no
  // port at or below 19998.
  int64_t n;
  std::string name() const { return "tolva-slot-" + std::to_string(n); }
};

// Draws up to 20 free ports and keeps the first one above 19998, since a lower port would give a
// slot number of zero or less.
SlotPort freeSlotPort() {
  for (int i = 0; i < 20; ++i) {
    uint16_t p = tolva::testing::freePort();
    if (p > 19998) return {p, static_cast<int64_t>(p) - 19998};
  }
  // Port 0 marks failure. SlotDirectory still builds its directory then, under the name
  // tolva-slot-0, so each test that uses one checks the port before it starts a child.
  return {0, 0};
}

// Creates missing parents too and hands the path back, so that a member initializer can create a
// directory and store its name in one expression. A failure throws
// std::filesystem::filesystem_error.
std::string makeDir(const std::string& path) {
  std::filesystem::create_directories(path);
  return path;
}

// POSTs are signed at `at` (now when not given).
HttpResponse call(const std::string& method, const std::string& url, const std::string& body = "",
                  std::optional<int64_t> at = std::nullopt) {
  // Each call has a client of its own, so the sender threads of the concurrency test share no HTTP
  // state.
  CurlHttpClient http;
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  if (!body.empty()) req.headers = {{"Content-Type", "application/json"}};
  // Messages come signed, as the dispatcher signs them.
  if (method == "POST") tolva::testing::sign(req, tolva::testing::kTestSecret, at);
  req.timeout = 5s;
  Result<HttpResponse> r = http.send(req);
  EXPECT_TRUE(r) << method << " " << url << ": " << r.error().message();
  // A transport failure is recorded by the EXPECT above, not thrown. The caller goes on with a
  // default response, so further mismatches in the same test may only follow from that first
  // failure.
  return r ? *r : HttpResponse{};
}

// A slot directory, named for a slot whose port is free, in a temporary
// directory of its own; `below` is a path inside it to work in.
struct SlotDirectory {
  // Members are initialized in the order of their declaration, not of this list: sp, work,
  // cleanupWork, cwd. With slot 3 and below "/tools/multitool", cwd becomes work +
  // "/tolva-slot-3/tools/multitool".
  explicit SlotDirectory(const std::string& prefix, const std::string& below = "")
      : work(tolva::testing::makeTempDir(prefix)), cwd(makeDir(work + "/" + sp.name() + below)) {}

  // Must stay declared before cwd, whose initializer reads sp.name().
  SlotPort sp = freeSlotPort();
  std::string work;
  RemoveOnExit cleanupWork{work};
  std::string cwd;  // the slot directory, or `below` in it
};

std::string base(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// Follows one listener through its whole life: start, registration, messages, queries, SIGTERM.
// The child runs two levels below the slot directory and gets no --port, --slot or --log-file, so
// all three must come from the working directory.
TEST(WakeupListener, SlotDirectoryRunFromRegistrationToSlotFree) {
  const SlotDirectory slot("tolva-wakeup", "/tools/multitool");
  ASSERT_NE(slot.sp.port, 0);
  RecordingServer relay, dispatcher;
  // The default log lies in /tmp and not below slot.work, so the temporary directory's cleanup
  // does not cover it and the test removes it by hand.
  std::string logPath = "/tmp/wakeup-" + slot.sp.name() + ".log";
  // The listener appends to an existing log, so lines left by an earlier run would break the
  // comparison of the whole file below.
  std::filesystem::remove(logPath);
  std::string url = base(slot.sp.port) + "/wakeup";

  BackgroundChild child(ChildOptions{
      .args = {"agent", "wakeup", "--all", "--relay", relay.baseUrl(), "--url", url,
               "--dispatcher-url", dispatcher.baseUrl()},
      .cwd = slot.cwd});
  ASSERT_TRUE(waitUntilServing(child, listenerReady(slot.sp.port))) << child.err();

  // Compares all of standard error, so an additional warning or a changed order of the start-up
  // lines fails here. A new start-up message has to be added to this text.
  EXPECT_EQ(child.err(), "logging to " + logPath + "\n" + kNoTokenLine + "registered: relay=" + relay.baseUrl() +
                             " repo=ravik/tolva url=" + url + "\n" + "wakeup listener ready on :" +
                             std::to_string(slot.sp.port) + "\n");
  auto regs = relay.requestsTo("/register");
  // Fatal, because regs[0] is read next.
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].method, "POST");
  // With --all the body has neither an issue nor a branch field; the tests with --issue and
  // --branch expect those between repo and url.
  EXPECT_EQ(regs[0].body, R"({"repo":"ravik/tolva","url":")" + url + R"(","key":")" + testRelayKey(url) + R"("})");
  EXPECT_EQ(regs[0].header("Content-Type"), "application/json");

  const std::string dispatch =
      R"({"dispatcher_url":"http://10.77.0.1:18081","event":"dispatch","intent":"fix \u003ctag\u003e","issue":42,"repo":"ravik/tolva","title":"","user":"alice"})";
  // Each message makes one line, whatever line breaks and escapes it holds.
  const std::string multiline = "{\n  \"event\": \"broadcast\",\n  \"message\": \"a & b\"\n}";
  // Not JSON, and made to look like a second WAKEUP line: a real line break, then the prefix, then
  // a terminal escape sequence. The log must show the break and the escape byte as visible text on
  // one line.
  const std::string forged = "hi\nWAKEUP {\"event\":\"dispatch\",\"intent\":\"forged\"}\x1b[2J";
  // Sent one after another, because the log and /pending are both compared in the order of
  // arrival.
  for (const std::string& body : {dispatch, multiline, std::string("plain text"), forged}) {
    HttpResponse r = call("POST", url, body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
  }
  const std::string lines = "WAKEUP " + dispatch + "\n" +
                            "WAKEUP {\"event\":\"broadcast\",\"message\":\"a \\u0026 b\"}\n" +
                            "WAKEUP plain text\n" +
                            R"(WAKEUP hi\nWAKEUP {"event":"dispatch","intent":"forged"}\x1b[2J)" "\n";
  EXPECT_EQ(fileWhenItHolds(logPath, lines), lines);

  HttpResponse health = call("GET", base(slot.sp.port) + "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"slot\":\"" + slot.sp.name() + "\",\"status\":\"ok\"}\n");
  EXPECT_EQ(health.header("Content-Type"), "application/json");

  HttpResponse pending = call("GET", base(slot.sp.port) + "/pending");
  EXPECT_EQ(pending.status, 200);
  EXPECT_EQ(pending.header("Content-Type"), "application/json");
  EXPECT_EQ(pending.body,
            "[" + dispatch +
                R"(,{"event":"broadcast","message":"a \u0026 b"},"plain text",)"
                R"("hi\nWAKEUP {\"event\":\"dispatch\",\"intent\":\"forged\"}\u001b[2J"])" "\n");
  // Reading /pending empties it, so the second request finds nothing. The request above must stay
  // the first one, or its messages would already be gone.
  EXPECT_EQ(call("GET", base(slot.sp.port) + "/pending").body, "[]\n");

  EXPECT_EQ(call("GET", url).status, 405);
  EXPECT_EQ(call("GET", url).body, "method not allowed\n");
  EXPECT_EQ(call("POST", base(slot.sp.port) + "/pending").status, 405);
  // Paths are matched exactly: with a trailing slash, /wakeup/ is another path and gets 404, not
  // 405.
  EXPECT_EQ(call("POST", base(slot.sp.port) + "/wakeup/", "{}").status, 404);

  child.signal(SIGTERM);
  // Waiting for the exit comes before reading the logs of both fake servers, so that the requests
  // made during shutdown have been sent by then.
  EXPECT_EQ(child.wait(), 0) << child.err();
  std::string err = child.err();
  EXPECT_NE(err.find("shutting down...\n"), std::string::npos) << err;
  EXPECT_NE(err.find("deregistered\n"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("notified dispatcher: slot=" + slot.sp.name() + " free\n")) << err;

  regs = relay.requestsTo("/register");
  // The relay sees both calls on the same path: the POST from start-up and the DELETE from
  // shutdown.
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[1].method, "DELETE");
  // Deregistration repeats the registration's body byte for byte, key included.
  EXPECT_EQ(regs[1].body, regs[0].body);
  auto frees = dispatcher.requestsTo("/slot/free");
  ASSERT_EQ(frees.size(), 1u);
  EXPECT_EQ(frees[0].body, "{\"slot\":\"" + slot.sp.name() + "\"}");
  EXPECT_EQ(frees[0].header("Content-Type"), "application/json");
  std::filesystem::remove(logPath);
}

// The directory is not named for a slot, so the port has to be given and there is no slot name.
// Without a name no log file is opened, and /slot/free is not called although a dispatcher URL is
// given.
TEST(WakeupListener, OutsideASlotLinesGoToStandardOutputAndNoOneIsNotified) {
  uint16_t port = tolva::testing::freePort();
  RecordingServer relay, dispatcher;
  std::string cwd = tolva::testing::makeTempDir("tolva-wakeup-plain");
  RemoveOnExit cleanupCwd{cwd};
  std::string url = base(port) + "/wakeup";
  BackgroundChild child(ChildOptions{
      .args = {"agent", "wakeup", "--all", "--issue", "5", "--port", std::to_string(port), "--relay",
               relay.baseUrl(), "--url", url, "--dispatcher-url", dispatcher.baseUrl()},
      .cwd = cwd});
  ASSERT_TRUE(waitUntilServing(child, listenerReady(port))) << child.err();
  EXPECT_EQ(child.err().find("logging to"), std::string::npos);
  // --all with --issue: the issue goes into the registration, so it is no wildcard.
  ASSERT_EQ(relay.requestsTo("/register").size(), 1u);
  EXPECT_EQ(relay.requestsTo("/register")[0].body,
            R"({"repo":"ravik/tolva","issue":5,"url":")" + url + R"(","key":")" + testRelayKey(url) + R"("})");

  EXPECT_EQ(call("POST", url, R"({"event":"x"})").status, 200);
  EXPECT_TRUE(child.waitForOut("WAKEUP {\"event\":\"x\"}\n")) << child.out();
  HttpResponse health = call("HEAD", base(port) + "/healthz");
  EXPECT_EQ(health.status, 200);
  health = call("GET", base(port) + "/healthz");
  // Without a slot name, /healthz answers 200 with an empty body and no Content-Type instead of
  // the JSON object.
  EXPECT_EQ(health.body, "");
  EXPECT_EQ(health.header("Content-Type"), "");

  child.signal(SIGINT);
  EXPECT_EQ(child.wait(), 0) << child.err();
  // The output ends with the deregistration; inside a slot, the line about the notified dispatcher
  // would follow it.
  EXPECT_TRUE(child.err().ends_with("shutting down...\nderegistered\n")) << child.err();
  EXPECT_TRUE(dispatcher.requests().empty());
  // Standard output carries WAKEUP lines only; all status messages go to standard error, so a
  // reader of the output need not filter it.
  EXPECT_EQ(child.out(), "WAKEUP {\"event\":\"x\"}\n");
}

// The slot name comes from the flag while the port still comes from the directory. The name given
// by flag must then appear both in /healthz and in the notice to the dispatcher.
TEST(WakeupListener, FlagsOverrideDetectionAndTheFilterLimitsLines) {
  const SlotDirectory slot("tolva-wakeup-flags");
  ASSERT_NE(slot.sp.port, 0);
  RecordingServer relay, dispatcher;
  std::string logPath = slot.work + "/custom.log";
  // An earlier run was cut short in the middle of a line (a full disk).
  tolva::testing::writeFile(logPath, "earlier content\nWAKEUP cut sh");
  std::string url = base(slot.sp.port) + "/wakeup";
  // --slot given, --port not: detection still runs and gives the port only.
  BackgroundChild child(ChildOptions{
      .args = {"agent", "wakeup", "--branch", "feat/x", "--slot", "custom-slot", "--log-file", logPath,
               "--events", "dispatch, action_run ,dispatch", "--relay", relay.baseUrl(), "--url", url,
               "--dispatcher-url", dispatcher.baseUrl()},
      .cwd = slot.cwd});
  ASSERT_TRUE(waitUntilServing(child, listenerReady(slot.sp.port))) << child.err();
  // The list is trimmed, sorted and freed of duplicates: "dispatch, action_run ,dispatch" becomes
  // "action_run,dispatch".
  EXPECT_NE(child.err().find("event filter: action_run,dispatch\n"), std::string::npos) << child.err();
  EXPECT_EQ(relay.requestsTo("/register")[0].body,
            R"({"repo":"ravik/tolva","branch":"feat/x","url":")" + url + R"(","key":")" + testRelayKey(url) + R"("})");

  // The first two do not pass the filter: one has another event, the other is not JSON and so has
  // no event at all. All four are still answered with 200.
  for (const std::string& body : {std::string(R"({"event":"issue_comment"})"), std::string("not json"),
                                  std::string(R"({"event":"dispatch","n":1})"),
                                  std::string(R"({"event":"action_run"})")}) {
    EXPECT_EQ(call("POST", url, body).status, 200);
  }
  // The unfinished line is closed with a line break before the first new line. Otherwise the new
  // message would be glued to "WAKEUP cut sh" and lost to anyone reading line by line.
  const std::string lines =
      "earlier content\nWAKEUP cut sh\nWAKEUP {\"event\":\"dispatch\",\"n\":1}\nWAKEUP {\"event\":\"action_run\"}\n";
  EXPECT_EQ(fileWhenItHolds(logPath, lines), lines);
  // The filter limits the log lines only; /pending still holds all four messages.
  EXPECT_EQ(call("GET", base(slot.sp.port) + "/pending").body,
            R"([{"event":"issue_comment"},"not json",{"event":"dispatch","n":1},{"event":"action_run"}])" "\n");
  EXPECT_EQ(call("GET", base(slot.sp.port) + "/healthz").body, "{\"slot\":\"custom-slot\",\"status\":\"ok\"}\n");

  // Oversized messages are refused and leave no trace.
  HttpResponse big = call("POST", url, std::string((1u << 20) + 1, ' '));
  // The body is 1048577 bytes, one more than 1 << 20, so this pins the limit from above.
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "request body too large\n");
  // The earlier read emptied the list, so an entry here could only come from the refused message.
  EXPECT_EQ(call("GET", base(slot.sp.port) + "/pending").body, "[]\n");

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.err();
  ASSERT_EQ(dispatcher.requestsTo("/slot/free").size(), 1u);
  EXPECT_EQ(dispatcher.requestsTo("/slot/free")[0].body, R"({"slot":"custom-slot"})");
}

TEST(WakeupListener, EmptyLogFileFlagInsideASlotMeansStandardOutput) {
  RecordingServer relay;
  std::string work = tolva::testing::makeTempDir("tolva-wakeup-nolog");
  RemoveOnExit cleanupWork{work};
  // Detection from here would find slot 3, that is port 3 + 19998 = 20001. The test then sees
  // whether the name and port given by flags win.
  std::string cwd = makeDir(work + "/tolva-slot-3/a/b");
  // Both --slot and --port given: no detection at all.
  uint16_t port = tolva::testing::freePort();
  std::string url = base(port) + "/wakeup";
  BackgroundChild child(ChildOptions{
      .args = {"agent", "wakeup", "--all", "--log-file", "", "--slot", "given", "--port",
               std::to_string(port), "--relay", relay.baseUrl(), "--url", url, "--dispatcher-url", ""},
      .cwd = cwd});
  ASSERT_TRUE(waitUntilServing(child, listenerReady(port))) << child.err();
  // An empty --log-file is not the same as a missing one: a missing flag inside a slot selects the
  // default file in /tmp, an empty one turns the file off.
  EXPECT_EQ(child.err().find("logging to"), std::string::npos) << child.err();
  EXPECT_EQ(call("GET", base(port) + "/healthz").body, "{\"slot\":\"given\",\"status\":\"ok\"}\n");
  EXPECT_EQ(call("POST", url, "hello").status, 200);
  EXPECT_TRUE(child.waitForOut("WAKEUP hello\n"));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  // An empty --dispatcher-url: no notification, no warning.
  EXPECT_TRUE(child.err().ends_with("deregistered\n")) << child.err();
}

// The path in /tmp can be foretold from the slot name, so another user could put a link there
// first. Following it would append WAKEUP lines to whatever file it names.
TEST(WakeupListener, RefusesASymbolicLinkAtTheDefaultLogFile) {
  const SlotDirectory slot("tolva-wakeup-link");
  ASSERT_NE(slot.sp.port, 0);
  RecordingServer relay;
  std::string victim = slot.work + "/victim";
  tolva::testing::writeFile(victim, "do not touch\n");
  std::string logPath = "/tmp/wakeup-" + slot.sp.name() + ".log";
  std::filesystem::remove(logPath);
  ASSERT_EQ(::symlink(victim.c_str(), logPath.c_str()), 0);

  auto r = tolva::testing::runChild(ChildOptions{
      .args = {"agent", "wakeup", "--all", "--relay", relay.baseUrl(), "--url", base(slot.sp.port) + "/wakeup"},
      .cwd = slot.cwd});
  // Removes the link itself, not its target, so the victim can still be read below. It comes
  // before the checks so that the link goes whatever their outcome.
  std::filesystem::remove(logPath);
  EXPECT_EQ(r.exitCode, 1);
  // This is the text of ELOOP, the error open(2) gives for a symbolic link when told not to follow
  // one.
  EXPECT_EQ(r.lastErrLine(),
            "opening log file " + logPath + ": open " + logPath + ": too many levels of symbolic links");
  EXPECT_EQ(tolva::testing::readFile(victim), "do not touch\n");
  // The log file is opened before the listener registers, so a refused log leaves no registration
  // behind.
  EXPECT_TRUE(relay.requests().empty());
}

// A FIFO at the default log path would block the open until someone reads
// it; a file of another user is not the user's log, nor is a second name of
// one of the user's own files.
TEST(WakeupListener, RefusesAFifoOrAForeignFileAtTheDefaultLogFileWithoutHanging) {
  const SlotDirectory slot("tolva-wakeup-fifo");
  ASSERT_NE(slot.sp.port, 0);
  RecordingServer relay;
  std::string logPath = "/tmp/wakeup-" + slot.sp.name() + ".log";
  struct Case {
    std::string name;
    std::function<bool()> plant;  // false: cannot be set up here
    std::string reason;
  };
  // The lambdas capture logPath and slot by reference and run only in the loop below, while both
  // still exist.
  const Case cases[] = {
      {"FIFO", [&] { return ::mkfifo(logPath.c_str(), 0666) == 0; }, "not a regular file"},
      {"another user's file",
       [&] {
         tolva::testing::writeFile(logPath, "");
         // Giving a file away takes privilege. The check of the user id covers a run as uid 65534
         // itself, where the chown could succeed and the file would still be the user's own.
         return ::geteuid() != 65534 && ::chown(logPath.c_str(), 65534, 65534) == 0;
       },
       "owned by another user (uid 65534)"},
      {"hard link to a file of the user's",
       [&] {
         tolva::testing::writeFile(slot.work + "/victim", "do not touch\n");
         // Hard links cannot cross file systems, so slot.work must lie on the same one as /tmp.
         // The two links in the expected reason are the victim's own name and logPath.
         return ::link((slot.work + "/victim").c_str(), logPath.c_str()) == 0;
       },
       "has 2 hard links (another name for a file elsewhere)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // mkfifo and link both fail with EEXIST when the name is taken, so each case starts from a
    // free path.
    std::filesystem::remove(logPath);
    bool planted = c.plant();
    // The case is recognized by its name, so a change of that text in the table has to be made
    // here as well. A setup failure in either of the other cases is an error, not a skip.
    if (!planted && c.name == "another user's file") continue;  // needs root
    ASSERT_TRUE(planted) << std::strerror(errno);
    // The limit of 10 seconds turns a blocked open into a reported timeout instead of a hanging
    // test run.
    auto r = tolva::testing::runChild(
        ChildOptions{.args = {"agent", "wakeup", "--all", "--relay", relay.baseUrl(), "--url",
                              base(slot.sp.port) + "/wakeup"},
                     .cwd = slot.cwd},
        10s);
    std::filesystem::remove(logPath);
    EXPECT_FALSE(r.timedOut) << "start-up hung";
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.lastErrLine(), "opening log file " + logPath + ": open " + logPath + ": " + c.reason);
  }
  EXPECT_EQ(tolva::testing::readFile(slot.work + "/victim"), "do not touch\n");
  EXPECT_TRUE(relay.requests().empty());
}

// Arguments are checked before the log is opened and before the relay is called, so after each
// failure there must be neither a log file nor a request.
TEST(WakeupListener, BadRepoOrNetworkFailsBeforeAnythingLeaves) {
  RecordingServer relay;
  std::string cwd = tolva::testing::makeTempDir("tolva-wakeup-trust");
  RemoveOnExit cleanupCwd{cwd};
  const std::string logFile = cwd + "/wakeup.log";
  struct Case {
    std::vector<std::string> args;
    std::string lastLine;
  };
  // In the last case the first network is valid and only the second is wrong: every --allow-from
  // value is checked, and the message quotes the one at fault.
  const Case cases[] = {
      {{"--repo", "a/b/../../admin"}, "invalid repository \"a/b/../../admin\": expected owner/name"},
      {{"--repo", "tolva"}, "invalid repository \"tolva\": expected owner/name"},
      {{"--allow-from", "10.77.0.0/24", "--allow-from", "everyone"},
       "invalid network \"everyone\": expected an address or a CIDR network such as fd00::/8"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"agent", "wakeup", "--all", "--relay", relay.baseUrl(),
                                     "--url", "http://127.0.0.1:9/wakeup", "--log-file", logFile,
                                     "--port", std::to_string(tolva::testing::freePort())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = tolva::testing::runChild(ChildOptions{.args = args, .cwd = cwd});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.lastErrLine(), c.lastLine);
  }
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(logFile));
}

// --allow-from needs peers with other addresses than loopback: the test runs
// inside a private network namespace that it makes itself.
TEST(WakeupListenerAllowFrom, RefusesPeersOutsideTheListedNetworks) {
  tolva::testing::expectPassesInPrivateNetwork("WakeupListenerAllowFromInNamespace.*");
}

// Started by the test above through its filter. In an ordinary run of all tests it finds itself
// outside the private network and skips.
TEST(WakeupListenerAllowFromInNamespace, RefusesPeersOutsideTheListedNetworks) {
  if (!tolva::testing::insidePrivateNetwork()) {
    GTEST_SKIP() << "runs only inside the private network that WakeupListenerAllowFrom.* makes";
  }
  tolva::testing::setUpPrivateNetwork({"10.77.0.2", "10.77.0.200"});
  // A failed ASSERT in a helper returns from that helper only, so the test has to ask whether it
  // should go on.
  if (HasFatalFailure()) return;
  RecordingServer relay;
  std::string work = tolva::testing::makeTempDir("tolva-wakeup-allow");
  RemoveOnExit cleanupWork{work};
  const std::string logFile = work + "/wakeup.log";
  uint16_t port = tolva::testing::freePort();
  BackgroundChild child(ChildOptions{
      .args = {"agent", "wakeup", "--all", "--relay", relay.baseUrl(), "--url", base(port) + "/wakeup",
               "--port", std::to_string(port), "--log-file", logFile, "--dispatcher-url", "",
               "--allow-from", "10.77.0.0/25"},
      .cwd = work});
  ASSERT_TRUE(waitUntilServing(child, listenerReady(port))) << child.err();
  if (HasFatalFailure()) return;
  struct Case {
    std::string source, method, path, body;
    int status;
  } cases[] = {
      {"10.77.0.200", "POST", "/wakeup", "{\"event\":\"dispatch\",\"intent\":\"planted\"}", 403},
      {"10.77.0.200", "GET", "/pending", "", 403},
      {"10.77.0.2", "POST", "/wakeup", "{\"event\":\"dispatch\",\"intent\":\"from the LAN\"}", 200},
      {"127.0.0.1", "POST", "/wakeup", "{\"event\":\"dispatch\",\"intent\":\"local\"}", 200},
  };
  for (const auto& c : cases) {
    tolva::testing::SourcedReply reply =
        tolva::testing::requestFrom(c.source, "10.77.0.1", port, c.method, c.path, c.body,
                                    c.method == "POST" ? tolva::testing::signatureHeaders(tolva::testing::kTestSecret,
                                                                                         c.method, c.path, c.body)
                                                       : HeaderList{});
    EXPECT_EQ(reply.status, c.status) << c.source << " " << c.path << ":\n" << reply.text;
  }
  EXPECT_TRUE(child.waitForErr(
      "warning: refused request for \"/wakeup\" from 10.77.0.200 (not in --allow-from)\n"))
      << child.err();
  // Only the two accepted messages may appear; the "planted" one would show as an extra line.
  const std::string lines =
      "WAKEUP {\"event\":\"dispatch\",\"intent\":\"from the LAN\"}\n"
      "WAKEUP {\"event\":\"dispatch\",\"intent\":\"local\"}\n";
  EXPECT_EQ(fileWhenItHolds(logFile, lines), lines);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

TEST(WakeupListener, StartUpFailures) {
  RecordingServer relay;
  relay.reply("/register", {500, "relay down"});
  std::string cwd = tolva::testing::makeTempDir("tolva-wakeup-fail");
  RemoveOnExit cleanupCwd{cwd};
  uint16_t port = tolva::testing::freePort();
  struct Case {
    std::vector<std::string> args;
    std::string lastLine;
  };
  // The second case shows that issue 0 and an empty branch count as not given. In the third, the
  // relay's status and reply text must both reach the user in the last line.
  const Case cases[] = {
      {{"--port", std::to_string(port)}, "one of --issue, --branch, or --all is required"},
      {{"--issue", "0", "--branch", ""}, "one of --issue, --branch, or --all is required"},
      {{"--issue", "3", "--relay", relay.baseUrl(), "--url", "http://127.0.0.1:9/wakeup", "--port",
        std::to_string(port)},
       "registering with relay: relay returned HTTP 500: relay down"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"agent", "wakeup"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = tolva::testing::runChild(ChildOptions{.args = args, .cwd = cwd});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.lastErrLine(), c.lastLine);
  }
}

// The port is bound before the listener registers: a taken port leaves nothing
// behind at the relay, and the log still reads as far as the ready line.
TEST(WakeupListener, TakenPortFailsAfterTheReadyLineWithoutRegistering) {
  RecordingServer relay, dispatcher;
  RecordingServer occupant;  // holds the port
  std::string cwd = tolva::testing::makeTempDir("tolva-wakeup-taken");
  RemoveOnExit cleanupCwd{cwd};
  std::string port = std::to_string(occupant.port());
  // The token is set so that the notice about a missing one does not appear; the check of the
  // first lines below allows nothing before the event filter line.
  auto r = tolva::testing::runChild(ChildOptions{
      .args = {"agent", "wakeup", "--all", "--port", port, "--slot", "s", "--log-file", "", "--relay",
               relay.baseUrl(), "--url", "http://127.0.0.1:" + port + "/wakeup", "--dispatcher-url",
               dispatcher.baseUrl(), "--events", "dispatch"},
      .env = {{"FORGEJO_TOKEN", "tok"}},
      .cwd = cwd});
  EXPECT_EQ(r.exitCode, 1);
  // rfind with position 0 can only match at the start, so this tests a prefix: the two lines must
  // come first, and the bind error follows them.
  EXPECT_EQ(r.err.rfind("event filter: dispatch\nwakeup listener ready on :" + port + "\n", 0), 0u) << r.err;
  EXPECT_EQ(r.lastErrLine(), "listen tcp 0.0.0.0:" + port + ": bind: address already in use");
  EXPECT_EQ(r.err.find("registered:"), std::string::npos) << r.err;
  EXPECT_TRUE(relay.requestsTo("/register").empty());
  EXPECT_TRUE(dispatcher.requests().empty());
}

TEST(WakeupListener, ConcurrentMessagesKeepTheirLinesWhole) {
  uint16_t port = tolva::testing::freePort();
  RecordingServer relay;
  std::string work = tolva::testing::makeTempDir("tolva-wakeup-many");
  RemoveOnExit cleanupWork{work};
  std::string logPath = work + "/w.log";
  std::string url = base(port) + "/wakeup";
  BackgroundChild child(ChildOptions{
      .args = {"agent", "wakeup", "--all", "--port", std::to_string(port), "--log-file", logPath,
               "--relay", relay.baseUrl(), "--url", url, "--dispatcher-url", ""},
      .cwd = work});
  ASSERT_TRUE(waitUntilServing(child, listenerReady(port))) << child.err();
  const std::string payload(4000, 'p');
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      // A signature is taken once: the same body goes with another time each.
      const int64_t now = std::time(nullptr);
      // Four threads send 20 messages each. Within a thread the body stays the same and the time
      // goes back one second per message, up to 19; between threads the leading digit differs. So
      // no two of the 80 signed messages are alike.
      for (int i = 0; i < 20; ++i) call("POST", url, std::to_string(t) + payload, now - i);
    });
  }
  for (auto& s : senders) s.join();
  // Waits for at least 80 line breaks, not for a fixed text, because the order in which the
  // threads' lines arrive is open.
  std::string text = tolva::agent::testing::fileOnce(
      logPath, [](const std::string& t) { return std::count(t.begin(), t.end(), '\n') >= 80; });
  size_t lines = 0;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    // Skips 8 characters, the 7 of "WAKEUP " and the sender's digit. What is left must be the 4000
    // payload bytes, so a line mixed with another one fails here.
    EXPECT_EQ(text.substr(start + 8, nl - start - 8), payload);
    start = nl + 1;
    ++lines;
  }
  // Exactly 80: a lost line and a line written twice both show.
  EXPECT_EQ(lines, 80u);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace tolva::agent

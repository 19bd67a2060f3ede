// The status page in a real browser: headless Chromium loads GET / from a
// running dispatcher and the test reads the page as rendered. Chromium only
// ever starts inside a private network namespace that the test makes (it
// reaches out to other hosts on its own), with the dispatcher in it.
#include "dispatcher/status_page.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "fakes/signed_post.h"
#include "dispatcher_harness.h"
#include "fakes/dispatcher_process.h"
#include "fakes/headless_chromium.h"
#include "fakes/private_network.h"

namespace tolva::dispatcher::testing {
namespace {

using namespace tolva::testing;

// Drives the browser tests from the ordinary run: it starts the StatusPageInNamespace suite inside
// a private network and passes only if that passes. The suite's own tests skip when run outside,
// so without this one they would never load a page.
TEST(StatusPage, RendersInABrowser) {
  // Inside the namespace this test must step aside, or the driver would start itself again.
  if (tolva::testing::insidePrivateNetwork()) GTEST_SKIP() << "this is the outer driver";
  if (std::string why = tolva::testing::chromiumUnavailable(); !why.empty()) GTEST_SKIP() << why;
  tolva::testing::expectPassesInPrivateNetwork("StatusPageInNamespace.*", 240s, 2);
}

// The namespace's network, made once for the tests of this run.
void privateNetwork() {
  // Static, so the flag outlives the call: the second namespace test of the same process finds the
  // network already made and returns at once.
  static bool made = false;
  if (made) return;
  tolva::testing::setUpPrivateNetwork({"10.77.0.200"});
  made = true;
}

// Drives the two routes directly, with counting fakes for the sources and no browser or socket.
// The fakes hold references to `rounds` and `caughtUp`, so changing these locals between requests
// changes what the next freshly built document would say.
TEST(StatusPage, DocumentChecksListenersOnceForPagesOpenTogether) {
  int rounds = 0;
  // Empty at first, which must leave the key out of the document altogether and not show it as 0.
  std::optional<int64_t> caughtUp;
  std::vector<Route> routes = statusPageRoutes(StatusSources{
      .view =
          [] {
            StatusView v;
            v.slots.push_back(SlotRow{.name = "tolva-slot-1", .status = "free"});
            return v;
          },
      .checkListeners =
          [&](std::vector<SlotRow>& slots) {
            // Counts the rounds of checks, not the slots checked. Indexing slot 0 is fine because
            // the view above holds exactly one row.
            ++rounds;
            slots[0].listener = ListenerCheck::kOtherSlot;
            slots[0].listenerDetail = "tolva-slot-9";
          },
      .caughtUp = [&] { return caughtUp; },
  });
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].path, "/");
  EXPECT_EQ(routes[1].path, "/status");
  // Sends a new GET to /status on each call; whether the document behind it is new or shared is
  // for the route to decide.
  auto get = [&] {
    FakeRequest r("GET");
    return nlohmann::json::parse(answer(routes[1], r).body);
  };
  nlohmann::json first = get();
  EXPECT_EQ(first["slots"][0]["listener"], "other_slot");
  EXPECT_EQ(first["slots"][0]["listener_detail"], "tolva-slot-9");
  EXPECT_FALSE(first.contains("caught_up"));
  // Set between two quick requests. The second reply is dropped, as only the number of check
  // rounds matters here; the 4 is looked for once the shared document has expired.
  caughtUp = 4;
  get();
  EXPECT_EQ(rounds, 1) << "a second page within a second shares the first one's checks";
  // Waits 50 ms beyond the reuse time, so the next request has to build its document anew. That
  // shows in two ways: the count set above appears, and the checks run a second time.
  std::this_thread::sleep_for(kStatusReuse + 50ms);
  EXPECT_EQ(get()["caught_up"], 4);
  EXPECT_EQ(rounds, 2);
  FakeRequest post("POST");
  EXPECT_EQ(answer(routes[1], post).status, 405);
}

TEST(StatusPage, CaughtUpCountIsReadFromTheMetrics) {
  const std::string name = "tolva_dispatcher_caught_up_total";
  // Only a line whose whole metric name matches counts. The longer `_other` name is passed over
  // and the next line read as 0, even without a newline at its end, while `totals` yields nothing.
  // A timestamp after the value is ignored, so the second case is 12. NaN and -1 cannot be counts
  // and give no value.
  struct Case {
    std::string exposition;
    std::optional<int64_t> value;
  } cases[] = {
      {"# TYPE tolva_dispatcher_caught_up_total counter\ntolva_dispatcher_caught_up_total 3\n", 3},
      {"tolva_dispatcher_caught_up_total 12 1700000000000\n", 12},
      {"tolva_dispatcher_caught_up_total_other 5\ntolva_dispatcher_caught_up_total 0", 0},
      {"tolva_dispatcher_caught_up_totals 5\n", std::nullopt},
      {"tolva_dispatcher_caught_up_total NaN\n", std::nullopt},
      {"tolva_dispatcher_caught_up_total -1\n", std::nullopt},
      {"tolva_http_requests_total{route=\"/\"} 2\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sampleValue(c.exposition, name), c.value) << c.exposition;
}

// Runs Chromium on `url` with `extra` arguments; what it printed.
ChildResult chromium(const std::string& profile, const std::string& url, std::vector<std::string> extra) {
  // Goes in at the front, which also guarantees that the vector is not empty when the insertion at
  // begin() + 1 below is reached.
  extra.insert(extra.begin(), "--hide-scrollbars");
  // Long enough for two refreshes after the first, unless the caller says.
  if (std::none_of(extra.begin(), extra.end(), [](const std::string& a) { return a.starts_with("--virtual-time"); })) {
    // Virtual time is in milliseconds, so the default is five seconds of page time. An argument
    // starting with --virtual-time suppresses it, which lets a caller stop the page earlier.
    extra.insert(extra.begin() + 1, "--virtual-time-budget=5000");
  }
  return tolva::testing::headlessChromium(profile, url, extra);
}

// Screenshots of `url` at a desktop's width and at a phone's, kept in the
// build tree as the test's artefacts (test-artifacts/<name>-1200.png, -400.png).
void screenshots(const std::string& profile, const std::function<std::string()>& url, const std::string& name) {
  // `url` is a function, called anew for each size, because a dispatcher that stops after one
  // document cannot serve a second screenshot.
  const std::string artefacts = std::string(TOLVA_BUILD_DIR) + "/test-artifacts";
  std::filesystem::create_directories(artefacts);
  for (const char* size : {"1200,800", "400,860"}) {
    // Takes the part before the comma: "1200,800" gives "1200", so the file is <name>-1200.png.
    const std::string width = std::string(size).substr(0, std::string(size).find(','));
    const std::string png = artefacts + "/" + name + "-" + width + ".png";
    // Removes the picture of an earlier run; otherwise the existence check below could pass on an
    // old file.
    std::filesystem::remove(png);
    ChildResult shot = chromium(profile, url(), {"--screenshot=" + png, std::string("--window-size=") + size});
    EXPECT_EQ(shot.exitCode, 0) << shot.err;
    // The size bound catches a file that was created but holds next to nothing; the picture's
    // content is not compared.
    EXPECT_TRUE(std::filesystem::exists(png) && std::filesystem::file_size(png) > 1000) << png << shot.err;
  }
}

// The <tr> of the slot table whose first cell is `slot`, or "".
std::string slotRow(const std::string& html, const std::string& slot) {
  // The match is lazy, so it ends at the first </tr> and cannot run on into the next slot's row.
  // `.` does not match a line break, so the row must stand on one line of the DOM. `slot` goes
  // into the pattern unescaped, which suits names made of letters, digits and hyphens.
  std::smatch m;
  if (std::regex_search(html, m, std::regex("<tr><td>" + slot + "</td>.*?</tr>"))) return m.str();
  return {};
}

// Follows two requests from the signed wakeup through the dispatcher to its JSON document and then
// to the DOM that Chromium built from it. The JSON is checked first, so a failure shows whether
// the data or the page's rendering is at fault.
TEST(StatusPageInNamespace, ShowsSlotsWithTheirListenersAndTheQueueAsText) {
  if (!tolva::testing::insidePrivateNetwork()) GTEST_SKIP() << "runs only inside the namespace StatusPage.* makes";
  privateNetwork();
  // An ASSERT that fails in a helper returns from the helper only; this check ends the test as
  // well.
  if (HasFatalFailure()) return;
  const std::string dir = tolva::testing::makeTempDir("tolva-status-page");
  tolva::testing::RemoveOnExit cleanup{dir};
  tolva::testing::RegisteringRelay relay;
  tolva::testing::AcceptingForgejo forgejo;
  FakeSlot slot("tolva-slot-1");
  // tolva-slot-2's listener is down: the page must say so beside its "free".
  const std::string down = "http://127.0.0.1:" + std::to_string(tolva::testing::refusingPort());
  const uint16_t port = tolva::testing::freePort();
  BackgroundChild child(tolva::testing::dispatcherRun({.repo = "demo/tolva",
                                                       .relay = relay.baseUrl(),
                                                       .forgejoUrl = forgejo.baseUrl(),
                                                       .port = port,
                                                       .slots = {"tolva-slot-1=" + slot.url(), "tolva-slot-2=" + down},
                                                       .extra = {"--allow-from", "10.77.0.0/25"}}));
  ASSERT_TRUE(tolva::testing::waitUntilServing(child, port, [&] {
    return tolva::testing::requestFrom("127.0.0.1", "127.0.0.1", port, "GET", "/healthz").status == 200;
  })) << child.err();
  // One request takes the only slot that answers, the next one waits with a
  // hostile intent.
  const std::string hostile = "<img src=x onerror=alert(1)>";
  for (const std::string& event :
       {std::string(R"({"event":"issue_comment","repo":"demo/tolva","issue":42,"title":"Demo issue 42",)"
                    R"("user":"alice","comment":"/claude fix the login redirect"})"),
        std::string(R"({"event":"issue_comment","repo":"demo/tolva","issue":44,"title":"<b>bold</b> title",)"
                    R"("user":"mallory","comment":"/claude )") +
            hostile + R"("})"}) {
    // The signature covers the port, method, path and body, so each event is signed separately and
    // with exactly the text that is posted.
    ASSERT_EQ(tolva::testing::requestFrom("127.0.0.1", "127.0.0.1", port, "POST", "/wakeup", event,
                                          tolva::testing::dispatcherSignature(port, "POST", "/wakeup", event))
                  .status,
              200);
  }

  // --allow-from holds for the page, its document and the metrics like any route.
  for (const char* path : {"/", "/status", "/metrics"}) {
    EXPECT_EQ(tolva::testing::requestFrom("10.77.0.200", "10.77.0.1", port, "GET", path).status, 403) << path;
  }

  // The page's document carries what `dispatcher status --json` does, with
  // each listener checked.
  tolva::testing::SourcedReply doc = tolva::testing::requestFrom("127.0.0.1", "127.0.0.1", port, "GET", "/status");
  ASSERT_EQ(doc.status, 200) << doc.text;
  // The text is the whole HTTP reply. The headers end at an empty line, and the body starts four
  // characters after the beginning of that "\r\n\r\n".
  nlohmann::json v = nlohmann::json::parse(doc.text.substr(doc.text.find("\r\n\r\n") + 4));
  ASSERT_EQ(v["slots"].size(), 2u) << v;
  EXPECT_EQ(v["slots"][0]["listener"], "ok");
  EXPECT_EQ(v["slots"][1]["listener"], "unreachable");
  EXPECT_EQ(v["slots"][1]["since"], "-");
  EXPECT_EQ(v["queue_length"], 1);
  // The document carries the title unescaped. Turning it into harmless text is the page's job,
  // which the DOM checks further down look at.
  EXPECT_EQ(v["queue"][0]["title"], "<b>bold</b> title");
  EXPECT_EQ(v["caught_up"], 0) << "the dispatcher counts its catch-ups from the start";

  const std::string url = "http://10.77.0.1:" + std::to_string(port) + "/";
  // --dump-dom prints the document after the page's script has run, so the rows it filled in are
  // part of the output.
  ChildResult dom = chromium(dir + "/profile", url, {"--dump-dom"});
  ASSERT_EQ(dom.exitCode, 0) << dom.err;
  const std::string& html = dom.out;
  for (const std::string& text : {std::string("busy"), std::string("demo/tolva#42"), std::string("demo/tolva#44"),
                                  std::string("mallory"), std::string("2 slot(s), 1 queued")}) {
    EXPECT_NE(html.find(text), std::string::npos) << text << " missing from:\n" << html;
  }
  // The listener column, and "-" where the terminal shows "-".
  const std::string up = slotRow(html, "tolva-slot-1");
  const std::string gone = slotRow(html, "tolva-slot-2");
  EXPECT_NE(up.find(R"(<td class="busy">busy</td><td>demo/tolva#42</td>)"), std::string::npos) << up;
  EXPECT_NE(up.find(R"(<td>-</td><td class="ok">ok</td></tr>)"), std::string::npos) << up;
  // Only the start of the tooltip is compared, because the rest is the connection error's own
  // wording. The row's end is checked separately.
  EXPECT_NE(gone.find(R"(<td class="free">free</td><td>-</td><td>-</td><td>-</td><td class="bad" title="healthz unreachable: )"),
            std::string::npos)
      << gone;
  EXPECT_NE(gone.find(R"(">unreachable</td></tr>)"), std::string::npos) << gone;
  EXPECT_EQ(html.find("class=\"stale\""), std::string::npos) << html;
  // The texts from the event are there as text: escaped in the DOM, no
  // element made of them, nothing run.
  EXPECT_NE(html.find("<td>&lt;img src=x onerror=alert(1)&gt;</td>"), std::string::npos) << html;
  EXPECT_NE(html.find("<td>&lt;b&gt;bold&lt;/b&gt; title</td>"), std::string::npos) << html;
  // The expected page has no <img or <b> of its own, so a single one anywhere would have come out
  // of an event's text.
  EXPECT_EQ(html.find("<img"), std::string::npos) << html;
  EXPECT_EQ(html.find("<b>"), std::string::npos) << html;

  screenshots(dir + "/profile", [&] { return url; }, "status-page");

  // SIGTERM must lead to an orderly end with status 0, not to death by the signal.
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.err();
}

// A dispatcher that answers the page and its document once, then stops:
// after the first GET /status it closes its socket, so that every later
// request is refused as a stopped dispatcher's would be.
class StoppingDispatcher {
 public:
  explicit StoppingDispatcher(std::string document) : document_(std::move(document)) {
    // A copy of the socket in the browser process would keep the port listening after the close in
    // serve(), and later requests would hang instead of being refused.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not inherited by Chromium
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in `addr` is still 0, so the kernel picks a free one; getsockname reads back which,
    // for url().
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket listens and `port_` is known. Connections made before the
    // first poll wait in the backlog.
    thread_ = std::thread([this] { serve(); });
  }
  // The join has to come before the close: until then the thread may still be using `fd_`. It is
  // -1 if the document was served, and then there is nothing left to close.
  ~StoppingDispatcher() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  // A request with nothing in it, enough to call the page's handler directly. The accessors return
  // references, so the empty string is a member and not a temporary.
  struct NoRequest : ServerRequest {
    std::string empty;
    const std::string& method() const override { return empty; }
    const std::string& target() const override { return empty; }
    const std::string& path() const override { return empty; }
    std::string header(std::string_view) const override { return {}; }
    Result<std::string> readBody(std::size_t) override { return std::string(); }
  };

  void serve() {
    // Each idle round waits at most 10 ms, so a stop is noticed quickly, and 6000 idle rounds end
    // the thread after about a minute even if nobody stops it.
    for (int rounds = 0; !stop_ && fd_ >= 0 && rounds < 6000; ++rounds) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      // Reads up to the empty line that ends the headers, at most about 64 KB. A connection that
      // stays silent for two seconds is given up, since others have to wait behind it.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      // The trailing space ends the path, so only /status itself counts. Anything else, even an
      // unfinished request, gets the page and leaves the dispatcher running.
      const bool document = head.starts_with("GET /status ");
      NoRequest none;
      ServerResponse r = document ? ServerResponse::json(document_) : handleStatusPage(none);
      const std::string bytes = renderResponse(r, false, true);
      (void)!::write(c, bytes.data(), bytes.size());
      ::close(c);
      if (document) {
        ::close(fd_);  // stopped: nothing listens any more
        // Ends the loop and tells the destructor that the socket is already closed.
        fd_ = -1;
      }
    }
  }

  std::string document_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Loads the page from a dispatcher that serves one document and is then gone. With the default
// virtual time the first refresh fills the tables and later ones fail, so the DOM shows the old
// rows together with the stale marks.
TEST(StatusPageInNamespace, ADispatcherThatStopsAnsweringLeavesItsTablesMarkedStale) {
  if (!tolva::testing::insidePrivateNetwork()) GTEST_SKIP() << "runs only inside the namespace StatusPage.* makes";
  privateNetwork();
  if (HasFatalFailure()) return;
  const std::string dir = tolva::testing::makeTempDir("tolva-status-page");
  tolva::testing::RemoveOnExit cleanup{dir};
  StatusView view;
  const TimePoint now = TimePoint::now();
  // Assigned 125 seconds before `now`, which is two whole minutes and must appear as "2m".
  SlotRow busy{.name = "tolva-slot-1", .url = "http://127.0.0.1:19999", .status = "busy", .repo = "demo/tolva",
               .issue = 42, .assignedAt = TimePoint(now.unixSeconds() - 125, 0, 0), .openedPr = 57,
               .listener = ListenerCheck::kAnswers, .listenerDetail = ""};
  SlotRow idle{.name = "tolva-slot-2", .url = "http://127.0.0.1:20000", .status = "free", .repo = "", .issue = 0,
               .assignedAt = TimePoint(), .openedPr = 0, .listener = ListenerCheck::kUnreachable,
               .listenerDetail = "healthz unreachable: connection refused"};
  view.slots = {busy, idle};
  view.queue = {QueueRow{"demo/tolva", 44, "alice", "bump the parser version", "Demo issue 44"}};
  view.caughtUp = 3;
  std::string document = formatStatusPageJson(view, now);
  document.pop_back();

  // Declared outside the block so that the DOM can be examined after the dispatcher and its thread
  // are gone.
  std::string html;
  {
    StoppingDispatcher dispatcher(document);
    ChildResult dom = chromium(dir + "/profile", dispatcher.url(), {"--dump-dom"});
    ASSERT_EQ(dom.exitCode, 0) << dom.err;
    html = dom.out;
  }
  // What it last said is still there, marked as old, under the line that
  // says since when the dispatcher has not answered.
  EXPECT_TRUE(std::regex_search(
      html, std::regex(R"(<div id="state" class="down">dispatcher not answering since \d\d:\d\d:\d\d )"
                       R"(\(Failed to fetch\); retrying</div>)")))
      << html;
  // The time is matched by shape only, as it comes from the clock while the page runs.
  EXPECT_TRUE(std::regex_search(html, std::regex(R"(<section id="slots-section" class="stale">\s*<h2>Slots<span )"
                                                 R"(class="stale-label">stale, as of \d\d:\d\d:\d\d</span></h2>)")))
      << html;
  EXPECT_NE(html.find(R"(<section id="queue-section" class="stale">)"), std::string::npos) << html;
  EXPECT_NE(slotRow(html, "tolva-slot-1").find("<td>2m</td><td>#57</td>"), std::string::npos) << html;
  EXPECT_NE(slotRow(html, "tolva-slot-2").find(">unreachable</td>"), std::string::npos) << html;

  // While it answered, the line said how many requests were caught up.
  {
    StoppingDispatcher dispatcher(document);
    // Needs a fresh dispatcher, as the first has closed its socket. Half a second of virtual time
    // ends before the next refresh, so the page is caught while its only answer is still current.
    ChildResult first = chromium(dir + "/profile", dispatcher.url(), {"--dump-dom", "--virtual-time-budget=500"});
    EXPECT_NE(first.out.find(", 2 slot(s), 1 queued, caught up 3 since start</div>"), std::string::npos)
        << first.out;
    EXPECT_EQ(first.out.find("class=\"stale\""), std::string::npos) << first.out;
  }

  // Each call replaces the dispatcher with one that has not answered yet. `keep` holds it beyond
  // the call, while Chromium loads the page. The shared_ptr is there because std::function needs a
  // callable that can be copied, which a captured unique_ptr would prevent.
  screenshots(dir + "/profile", [&, keep = std::make_shared<std::unique_ptr<StoppingDispatcher>>()] {
    *keep = std::make_unique<StoppingDispatcher>(document);
    return (*keep)->url();
  }, "status-page-stopped");
}

}  // namespace
}  // namespace tolva::dispatcher::testing

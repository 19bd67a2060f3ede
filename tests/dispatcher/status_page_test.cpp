// The status page in a real browser: headless Chromium loads GET / from a
// running dispatcher and the test reads the page as rendered. Chromium only
// ever starts inside a private network namespace that the test makes (it
// reaches out to other hosts on its own), with the dispatcher in it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "dispatcher_harness.h"
#include "fakes/dispatcher_process.h"
#include "fakes/private_network.h"

namespace tolva::dispatcher::testing {
namespace {

using tolva::testing::BackgroundChild;
using tolva::testing::ChildOptions;
using tolva::testing::ChildResult;

const char* kChromium = "/usr/bin/chromium";

TEST(StatusPage, RendersInABrowser) {
  if (tolva::testing::insidePrivateNetwork()) GTEST_SKIP() << "this is the outer driver";
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
  if (std::string why = tolva::testing::privateNetworkUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ChildResult r = tolva::testing::runInPrivateNetwork("StatusPageInNamespace.*", 120s);
  EXPECT_EQ(r.exitCode, 0) << "inner run output:\n" << r.out << "\n" << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << "\n" << r.err;
}

// Runs Chromium on `url` with `extra` arguments; what it printed.
ChildResult chromium(const std::string& profile, const std::string& url, std::vector<std::string> extra) {
  ChildOptions o;
  o.program = kChromium;
  o.args = {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions",
            "--disable-background-networking", "--user-data-dir=" + profile, "--virtual-time-budget=4000"};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.args.push_back(url);
  o.env["HOME"] = profile;
  return tolva::testing::runChild(o, 60s);
}

TEST(StatusPageInNamespace, ShowsSlotsAndQueueAsText) {
  if (!tolva::testing::insidePrivateNetwork()) GTEST_SKIP() << "runs only inside the namespace StatusPage.* makes";
  tolva::testing::setUpPrivateNetwork({"10.77.0.200"});
  if (HasFatalFailure()) return;
  const std::string dir = tolva::testing::makeTempDir("tolva-status-page");
  tolva::testing::RemoveOnExit cleanup{dir};
  RecordingServer relay, forgejo;
  relay.reply("/register", CannedReply{201, ""});
  forgejo.fallback(CannedReply{201, "{\"id\":1}"});
  FakeSlot slot("tolva-slot-1");
  const uint16_t port = tolva::testing::freePort();
  BackgroundChild child(tolva::testing::dispatcherRun({.repo = "demo/tolva",
                                                       .relay = relay.baseUrl(),
                                                       .forgejoUrl = forgejo.baseUrl(),
                                                       .port = port,
                                                       .slots = {"tolva-slot-1=" + slot.url()},
                                                       .extra = {"--allow-from", "10.77.0.0/25"}}));
  ASSERT_TRUE(tolva::testing::waitUntilServing(child, port, [&] {
    return tolva::testing::requestFrom("127.0.0.1", "127.0.0.1", port, "GET", "/healthz").status == 200;
  })) << child.err();
  // One request takes the only slot, the next one waits with a hostile intent.
  const std::string hostile = "<img src=x onerror=alert(1)>";
  for (const std::string& event :
       {std::string(R"({"event":"issue_comment","repo":"demo/tolva","issue":42,"title":"Demo issue 42",)"
                    R"("user":"alice","comment":"/claude fix the login redirect"})"),
        std::string(R"({"event":"issue_comment","repo":"demo/tolva","issue":44,"title":"<b>bold</b> title",)"
                    R"("user":"mallory","comment":"/claude )") +
            hostile + R"("})"}) {
    ASSERT_EQ(tolva::testing::requestFrom("127.0.0.1", "127.0.0.1", port, "POST", "/wakeup", event).status, 200);
  }

  // --allow-from holds for the page and the metrics like any route.
  for (const char* path : {"/", "/metrics"}) {
    EXPECT_EQ(tolva::testing::requestFrom("10.77.0.200", "10.77.0.1", port, "GET", path).status, 403) << path;
  }

  const std::string url = "http://10.77.0.1:" + std::to_string(port) + "/";
  ChildResult dom = chromium(dir + "/profile", url, {"--dump-dom"});
  ASSERT_EQ(dom.exitCode, 0) << dom.err;
  const std::string& html = dom.out;
  for (const std::string& text : {std::string("tolva-slot-1"), std::string("busy"), std::string("demo/tolva#42"),
                                  std::string("demo/tolva#44"), std::string("mallory"), std::string("1 queued")}) {
    EXPECT_NE(html.find(text), std::string::npos) << text << " missing from:\n" << html;
  }
  // The texts from the event are there as text: escaped in the DOM, no
  // element made of them, nothing run.
  EXPECT_NE(html.find("<td>&lt;img src=x onerror=alert(1)&gt;</td>"), std::string::npos) << html;
  EXPECT_NE(html.find("<td>&lt;b&gt;bold&lt;/b&gt; title</td>"), std::string::npos) << html;
  EXPECT_EQ(html.find("<img"), std::string::npos) << html;
  EXPECT_EQ(html.find("<b>"), std::string::npos) << html;

  // One screenshot stays in the build tree as the test's artefact.
  const std::string artefacts = std::string(TOLVA_BUILD_DIR) + "/test-artifacts";
  std::filesystem::create_directories(artefacts);
  const std::string png = artefacts + "/status-page.png";
  std::filesystem::remove(png);
  ChildResult shot = chromium(dir + "/profile", url, {"--screenshot=" + png, "--window-size=1200,800"});
  EXPECT_EQ(shot.exitCode, 0) << shot.err;
  EXPECT_TRUE(std::filesystem::exists(png) && std::filesystem::file_size(png) > 1000) << shot.err;

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.err();
}

}  // namespace
}  // namespace tolva::dispatcher::testing

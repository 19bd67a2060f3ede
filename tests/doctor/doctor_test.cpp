// `tolva doctor` against fakes of every piece: each case breaks one piece and
// the checks say which, in travel order, with a fix; the token never shows.
#include "doctor/checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "doctor/delivery_checks.h"
#include "doctor/report.h"
#include "fakes/fake_world.h"
#include "fakes/recording_server.h"
#include "fakes/tolva_process.h"
#include "support/url.h"

namespace tolva::doctor {
namespace {

using namespace std::chrono_literals;
using namespace tolva::testing;

// Serves both as the token the fake Forgejo accepts and as the text that must not turn up in a
// report or in the command's output.
const std::string kToken = "s3cret-token-0123456789";

// Connections to this address are refused at once, which stands for a service that is down without
// waiting for a timeout.
std::string deadUrl() { return "http://127.0.0.1:" + std::to_string(tolva::testing::refusingPort()); }

// The time the fakes' clock reads: 2027-01-05T00:00:00Z.
const TimePoint kNow(1799107200, 0, 0);

// A set-up where every piece works; each case then breaks one.
struct Stack {
  // Builds the working set-up in full, so that a case only has to change one thing. What cases
  // edit as data (`health`, `registrations`, `metrics`) is not handed to the servers yet; serve()
  // does that.
  Stack() {
    // Looks at the header of each request, so a case can have the token refused just by changing
    // the environment.
    forgejo.handle("GET", "/api/v1/user", [](const tolva::testing::RecordedRequest& r) {
      if (r.header("Authorization") != "token " + kToken) return ServerResponse::error(401, "unauthorized");
      ServerResponse ok = ServerResponse::json(R"({"id":1,"login":"alice"})");
      return ok;
    });
    forgejo.reply("GET", "/api/v1/repos/demo/tolva", CannedReply{200, "{}"});
    relay.fallback(CannedReply{405, "method not allowed\n"});
    // A relay that has had a signed webhook three minutes ago, takes
    // registrations with a token only, and signs its deliveries.
    health = {{"status", "ok"}, {"registrations", 2}, {"queued", 0}, {"registrations_open", false},
              {"last_webhook", "2027-01-04T23:57:00Z"}, {"last_webhook_signed", true}};
    // Cases refer to these by position: 0 is the dispatcher's own, for the whole repository; 1 is
    // the slot's listener, for issue 42; 2 belongs to another host. The last has nine unsigned
    // events waiting since hours ago, yet "everything works" must stay without a warning: other
    // hosts' registrations do not count.
    registrations = nlohmann::json::array(
        {{{"repo", "demo/tolva"}, {"url", dispatcher.url("/wakeup")}, {"waiting", 0}, {"signed", true}},
         {{"repo", "demo/tolva"}, {"issue", 42}, {"url", slot.url("/wakeup")}, {"waiting", 0}, {"signed", true}},
         {{"repo", "demo/tolva"}, {"url", "http://10.77.0.7:18081/wakeup"}, {"waiting", 9}, {"signed", false},
          {"oldest_waiting", "2027-01-04T20:00:00Z"}}});
    metrics = "# TYPE tolva_dispatcher_accepts_unsigned gauge\ntolva_dispatcher_accepts_unsigned 0\n"
              "# TYPE tolva_dispatcher_caught_up_total counter\ntolva_dispatcher_caught_up_total 0\n";
    slot.reply("/healthz", CannedReply{200, R"({"slot":"tolva-slot-1"})"});
    dispatcher.reply("/healthz", CannedReply{200, ""});
    dispatcher.reply("/queue", CannedReply{200, "[]"});
    setSlots("tolva-slot-1", slot.baseUrl());
    home = tolva::testing::makeTempDir("tolva-doctor");
    secret = home + "/.config/tolva/secret";
    std::filesystem::create_directories(home + "/.config/tolva");
    // Filled with a recognisable run of 64 characters, which the reports are later searched for.
    // The mode set next matters: the same file with mode 0644 fails its check.
    tolva::testing::writeFile(secret, std::string(64, 'a') + "\n");
    ::chmod(secret.c_str(), 0600);
    opts.forgejoUrl = forgejo.baseUrl();
    opts.relay = relay.baseUrl();
    opts.dispatcherUrl = dispatcher.baseUrl();
    // Named but not created, so the normal case also shows that a state file which does not exist
    // yet passes.
    opts.stateFile = home + "/state.json";
    opts.repo = "demo/tolva";
    fake.env["FORGEJO_TOKEN"] = kToken;
    fake.env["HOME"] = home;
    fake.cwd = home;
    // The world keeps a pointer to this object's own client, so a Stack must stay where it was
    // built and not be copied.
    fake.world.http = &http;
    // A fixed clock makes the ages in the reports exact: 23:57 on the evening before is "3m ago".
    fake.world.now = [] { return kNow; };
  }
  ~Stack() { std::filesystem::remove_all(home); }

  // Replaces the dispatcher's whole slot list with one free slot. `name` and `url` are put into
  // the JSON unescaped, so they must not contain quotes.
  void setSlots(const std::string& name, const std::string& url) {
    dispatcher.reply("/slots", CannedReply{200, R"({"queue_length":0,"slots":{")" + name +
                                                    R"(":{"Config":{"Name":")" + name + R"(","URL":")" + url +
                                                    R"("},"status":"free","assigned_at":"0001-01-01T00:00:00Z"}}})"});
  }
  // What the services answer, as the case has left it.
  void serve() {
    relay.reply("GET", "/healthz", CannedReply{200, health.dump()});
    relay.reply("GET", "/registrations", CannedReply{200, registrations.dump()});
    dispatcher.reply("GET", "/metrics", CannedReply{200, metrics});
  }
  // Publishes the data first, so that edits made since the last run take effect. Calling it again
  // on the same Stack is fine and is how some tests compare two states.
  std::vector<CheckResult> run() {
    serve();
    return runChecks(opts, fake.world);
  }

  RecordingServer forgejo, relay, dispatcher, slot;
  nlohmann::json health, registrations;
  std::string metrics;
  std::string home, secret;
  DoctorOptions opts;
  tolva::testing::FakeWorld fake;
  CurlHttpClient http;
};

// Writes one mark and name per check, in the order given, such as "+token xforgejo -repository ".
// Comparing the whole string therefore pins the order of the checks and notices an extra or lost
// one.
std::string outcomes(const std::vector<CheckResult>& checks) {
  std::string out;
  for (const CheckResult& c : checks) {
    out += c.outcome == Outcome::kPass ? "+" : c.outcome == Outcome::kFail ? "x" : c.outcome == Outcome::kWarn ? "!" : "-";
    out += c.name + " ";
  }
  return out;
}

// Returns the first check of that name, or a default CheckResult if there is none, so a missing
// check shows up as a failed comparison in the caller.
CheckResult find(const std::vector<CheckResult>& checks, const std::string& which) {
  for (const CheckResult& c : checks) {
    if (c.name == which) return c;
  }
  return CheckResult{};
}

// The outcomes of a run where every check passes but those named in
// `changed` ("xforgejo", "-repository", ...); "-slots" stands for the slot
// lines, skipped as one.
std::string allGoodBut(std::vector<std::string> changed) {
  // In the order the checks are reported. A leading "-" marks the two that are skipped even when
  // everything works, because the home directory is not a slot worktree.
  std::vector<std::string> all = {"token", "workstation secret", "forgejo", "repository", "relay",
                                  "relay registrations", "webhook", "dispatcher", "signed deliveries",
                                  "unsigned deliveries", "relay queue", "catch-up", "slot tolva-slot-1",
                                  "-worktree", "-wakeup log", "state file"};
  std::string out;
  for (std::string name : all) {
    std::string mark = name.starts_with("-") ? "-" : "+";
    // The "-" was only a marker for the outcome; it has to go before the name is compared with the
    // changes.
    if (mark == "-") name = name.substr(1);
    for (const std::string& c : changed) {
      // With "-slots" in the list, "slot tolva-slot-1" is first renamed to "slots", then the next
      // line matches it and sets the mark, giving "-slots ". The order of these two lines matters.
      // An entry that matches no name changes nothing.
      if (c == "-slots" && name.starts_with("slot ")) name = "slots";
      if (c.substr(1) == name) mark = c.substr(0, 1);
    }
    out += mark + name + " ";
  }
  return out;
}

// Breaks one piece per case and compares the outcomes of all checks, not just the broken one. This
// also shows what follows from a fault: a check that depends on a dead service is skipped rather
// than failed, so the report points at the cause.
TEST(Doctor, EachBrokenPieceIsNamedWithItsFix) {
  struct Case {
    const char* name;
    // Runs on a finished Stack before its services are given their answers, so it may change
    // options, files, the environment or the JSON.
    std::function<void(Stack&)> breakIt;
    std::vector<std::string> changed;  // the outcomes that are not a pass
    // True for the cases with an "x" among their changes. Warnings and skips alone leave the run a
    // success.
    bool fails;
  } cases[] = {
      {"everything works", [](Stack&) {}, {}, false},
      {"no token anywhere", [](Stack& s) { s.fake.env.erase("FORGEJO_TOKEN"); },
       {"xtoken", "-forgejo", "-repository"}, true},
      {"Forgejo down", [](Stack& s) { s.opts.forgejoUrl = deadUrl(); }, {"xforgejo", "-repository"}, true},
      {"Forgejo refuses the token", [](Stack& s) { s.fake.env["FORGEJO_TOKEN"] = "wrong"; },
       {"xforgejo", "-repository"}, true},
      {"repository not visible", [](Stack& s) { s.opts.repo = "demo/secret"; },
       // The dispatcher's registration is for demo/tolva, not for this repository.
       {"xrepository", "xsigned deliveries"}, true},
      {"relay down", [](Stack& s) { s.opts.relay = deadUrl(); },
       {"xrelay", "-relay registrations", "-webhook", "-signed deliveries", "-relay queue"}, true},
      {"dispatcher down", [](Stack& s) { s.opts.dispatcherUrl = deadUrl(); },
       // Its registration is not found at the relay under that port either.
       {"xdispatcher", "-signed deliveries", "-unsigned deliveries", "-catch-up", "-slots"}, true},
      {"a listener answering as another slot",
       [](Stack& s) { s.slot.reply("/healthz", CannedReply{200, R"({"slot":"tolva-slot-2"})"}); },
       {"xslot tolva-slot-1"}, true},
      {"a listener that is down", [](Stack& s) { s.setSlots("tolva-slot-1", deadUrl()); }, {"xslot tolva-slot-1"},
       true},
      {"a state file others may write",
       [](Stack& s) {
         // The file is created here because the normal set-up has none; the mode, which lets
         // everybody write, is what must fail.
         tolva::testing::writeFile(s.opts.stateFile, "{}");
         ::chmod(s.opts.stateFile.c_str(), 0666);
       },
       {"xstate file"}, true},
      {"a state file that is a link",
       [](Stack& s) { std::filesystem::create_symlink("/etc/passwd", s.opts.stateFile); }, {"xstate file"}, true},
      {"no state file at all", [](Stack& s) { s.opts.stateFile = ""; }, {"-state file"}, false},
      // The workstation secret.
      {"no secret yet", [](Stack& s) { std::filesystem::remove(s.secret); }, {"!workstation secret"}, false},
      {"a secret others may read", [](Stack& s) { ::chmod(s.secret.c_str(), 0644); }, {"xworkstation secret"},
       true},
      {"a secret that is a link",
       [](Stack& s) {
         std::filesystem::remove(s.secret);
         // The target does not exist. A check that followed the link would find no file and give
         // only the "!" of "no secret yet"; the expected "x" shows that the link itself is
         // noticed.
         std::filesystem::create_symlink(s.home + "/elsewhere", s.secret);
       },
       {"xworkstation secret"}, true},
      {"a secret that is no secret", [](Stack& s) { tolva::testing::writeFile(s.secret, "hunter2\n"); },
       {"xworkstation secret"}, true},
      {"a secret under XDG_CONFIG_HOME, where there is none",
       [](Stack& s) { s.fake.env["XDG_CONFIG_HOME"] = s.home + "/xdg"; }, {"!workstation secret"}, false},
      // The relay.
      {"open registrations", [](Stack& s) { s.health["registrations_open"] = true; }, {"!relay registrations"},
       false},
      {"a relay that never had a webhook",
       [](Stack& s) {
         // Both fields go together, as a relay that has had no webhook has neither a time nor a
         // signature to report.
         s.health.erase("last_webhook");
         s.health.erase("last_webhook_signed");
       },
       {"!webhook"}, false},
      {"an unsigned webhook", [](Stack& s) { s.health["last_webhook_signed"] = false; }, {"!webhook"}, false},
      {"an unsigned webhook after signed ones",
       [](Stack& s) {
         // An earlier signed webhook shows that the secret is set up, so a later unsigned one is
         // no longer worth a warning. Without this second field the same health document warns, as
         // in the case above.
         s.health["last_webhook_signed"] = false;
         s.health["last_signed_webhook"] = "2027-01-04T23:50:00Z";
       },
       {}, false},
      {"a relay older than these checks",
       [](Stack& s) {
         // Takes away each field that the newer checks read. A missing field must lead to a skip,
         // since it says nothing about whether something is wrong.
         s.health = {{"status", "ok"}, {"registrations", 2}, {"queued", 0}};
         for (auto& r : s.registrations) {
           r.erase("waiting");
           r.erase("signed");
           r.erase("oldest_waiting");
         }
       },
       {"-relay registrations", "-webhook", "-signed deliveries", "-relay queue"}, false},
      {"a relay that lists nothing", [](Stack& s) { s.registrations = nlohmann::json::array(); },
       {"xsigned deliveries", "-relay queue"}, true},
      {"a dispatcher registered under a name of its own",
       [](Stack& s) {
         // The host differs from the one in the dispatcher's URL and only the port is the same.
         // Signed deliveries must still pass, so the registration has to be recognised without its
         // host.
         s.registrations[0]["url"] =
             "http://laptop.vpn.example:" + std::to_string(s.dispatcher.port()) + "/wakeup";
       },
       {}, false},
      {"events held for this workstation", [](Stack& s) {
         // This is the slot's listener on this workstation, so its three waiting events give a
         // warning, unlike the nine held for the other host.
         s.registrations[1]["waiting"] = 3;
         s.registrations[1]["oldest_waiting"] = "2027-01-04T23:50:00Z";
       },
       {"!relay queue"}, false},
      // The dispatcher's side of deliveries.
      {"unsigned deliveries to a dispatcher that checks signatures",
       [](Stack& s) { s.registrations[0]["signed"] = false; }, {"xsigned deliveries"}, true},
      {"unsigned deliveries, taken on purpose",
       [](Stack& s) {
         // The same unsigned registration as in the case before, but the dispatcher now reports
         // that it accepts such deliveries. They do arrive, so the failure becomes two warnings:
         // one for the registration, one for the setting.
         s.registrations[0]["signed"] = false;
         s.metrics = "tolva_dispatcher_accepts_unsigned 1\ntolva_dispatcher_caught_up_total 0\n";
       },
       {"!signed deliveries", "!unsigned deliveries"}, false},
      {"requests that came only through the catch-up",
       [](Stack& s) { s.metrics = "tolva_dispatcher_accepts_unsigned 0\ntolva_dispatcher_caught_up_total 2\n"; },
       {"!catch-up"}, false},
      {"a dispatcher older than these checks", [](Stack& s) { s.metrics = "tolva_dispatcher_events_total 3\n"; },
       {"-unsigned deliveries", "-catch-up"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Stack for each case, with its own servers and home directory, so nothing broken in one
    // case reaches the next.
    Stack s;
    // Set for all cases, but asked for only by the one that changes the repository to demo/secret.
    s.forgejo.reply("GET", "/api/v1/repos/demo/secret", CannedReply{404, "{}"});
    c.breakIt(s);
    std::vector<CheckResult> checks = s.run();
    EXPECT_EQ(outcomes(checks), allGoodBut(c.changed));
    EXPECT_EQ(allPassed(checks), !c.fails);
    for (const CheckResult& check : checks) {
      // A failure or warning must come with advice, written as a full sentence; a skip must give
      // its reason instead.
      if (check.outcome == Outcome::kFail || check.outcome == Outcome::kWarn) {
        EXPECT_FALSE(check.fix.empty()) << check.name;
        EXPECT_TRUE(check.fix.ends_with(".")) << check.fix;
      }
      if (check.outcome == Outcome::kSkip) {
        EXPECT_FALSE(check.detail.empty()) << check.name;
      }
    }
    // Searches the text and the JSON form together, for the token and for the contents of the
    // secret file.
    const std::string report = formatReport(checks, false) + formatReportJson(checks);
    EXPECT_EQ(report.find(kToken), std::string::npos) << report;
    EXPECT_EQ(report.find(std::string(64, 'a')), std::string::npos) << report;
  }
}

// A check that cannot run says why, and the why is what happened.
TEST(Doctor, SkipReasonsSayWhatHappened) {
  // Each case names one check that depends on the broken piece and the exact reason it must give.
  // Several reasons exist for the same check: "repository" tells a missing token, a dead server, a
  // refused token and a wrong server apart.
  struct Case {
    const char* name;
    std::function<void(Stack&)> breakIt;
    std::string check, reason;
  } cases[] = {
      {"no token", [](Stack& s) { s.fake.env.erase("FORGEJO_TOKEN"); }, "repository", "no token to try"},
      {"Forgejo down", [](Stack& s) { s.opts.forgejoUrl = deadUrl(); }, "repository", "Forgejo is not reachable"},
      {"token refused", [](Stack& s) { s.fake.env["FORGEJO_TOKEN"] = "wrong"; }, "repository",
       "Forgejo did not accept the token"},
      {"not Forgejo's API", [](Stack& s) { s.opts.forgejoUrl = s.slot.baseUrl(); }, "repository",
       "Forgejo's API did not answer at that URL"},
      {"relay down", [](Stack& s) { s.opts.relay = deadUrl(); }, "webhook", "the relay is not reachable"},
      {"dispatcher down", [](Stack& s) { s.opts.dispatcherUrl = deadUrl(); }, "catch-up",
       "the dispatcher is not answering"},
      {"older relay", [](Stack& s) { s.health = {{"status", "ok"}}; }, "webhook",
       "the relay does not report the webhooks it receives: the relay is older than this check"},
      {"older dispatcher", [](Stack& s) { s.metrics = ""; }, "unsigned deliveries",
       "the dispatcher does not say whether it takes them: the dispatcher is older than this check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stack s;
    c.breakIt(s);
    CheckResult r = find(s.run(), c.check);
    EXPECT_EQ(r.outcome, Outcome::kSkip);
    EXPECT_EQ(r.detail, c.reason);
  }
}

// A forge URL where no Forgejo API answers: the fix names the mistake made.
TEST(Doctor, ForgeUrlWithoutTheApi) {
  Stack s;
  // With the API path already in the base URL, the check asks for /api/v1/api/v1/user. This reply
  // stands for a real forge saying that there is no such page.
  s.forgejo.reply("GET", "/api/v1/api/v1/user", CannedReply{404, "404 page not found"});
  s.opts.forgejoUrl = s.forgejo.baseUrl() + "/api/v1";
  CheckResult doubled = find(s.run(), "forgejo");
  EXPECT_EQ(doubled.outcome, Outcome::kFail);
  EXPECT_EQ(doubled.fix, "Drop /api/v1 from --forgejo-url: it takes the forge's base URL.");
  RecordingServer site;  // something else answers there
  site.fallback(CannedReply{404, "not found"});
  s.opts.forgejoUrl = site.baseUrl();
  CheckResult other = find(s.run(), "forgejo");
  EXPECT_EQ(other.detail, "GET " + site.baseUrl() + "/api/v1/user returned HTTP 404");
  // This URL has no /api/v1 in it, so advice to drop that part would mislead.
  EXPECT_EQ(other.fix.find("/api/v1"), std::string::npos) << other.fix;
}

// Something else on the dispatcher's port: the fix names the port asked.
TEST(Doctor, AnotherServiceOnTheDispatchersPort) {
  Stack s;
  RecordingServer other;
  other.fallback(CannedReply{404, "not found"});
  s.opts.dispatcherUrl = other.baseUrl();
  CheckResult got = find(s.run(), "dispatcher");
  EXPECT_EQ(got.outcome, Outcome::kFail);
  // The port comes from the URL that was asked, as this server listens on a port of its own
  // choosing.
  EXPECT_EQ(got.fix, fmt::format("Something else holds the port: find it with `lsof -nP -iTCP:{} -sTCP:LISTEN`.",
                                 *urlPort(other.baseUrl())));
}

// The last webhook from Forgejo: none yet, with the set-up to check; or how
// long ago.
TEST(Doctor, LastWebhookFromForgejo) {
  Stack s;
  CheckResult had = find(s.run(), "webhook");
  EXPECT_EQ(had.outcome, Outcome::kPass);
  // From 23:57 to the fixed clock's midnight is three minutes.
  EXPECT_EQ(had.detail, "last webhook from Forgejo 3m ago");

  // Goes on with the same Stack; the next run() hands the shortened health document to the relay.
  s.health.erase("last_webhook");
  s.health.erase("last_webhook_signed");
  CheckResult never = find(s.run(), "webhook");
  EXPECT_EQ(never.outcome, Outcome::kWarn);
  EXPECT_EQ(never.detail, "no webhook from Forgejo yet");
  // The advice has to cover the places where a webhook goes wrong: the relay's address, the
  // secret, Forgejo's list of allowed hosts and the chosen events.
  for (const std::string& part : {s.opts.relay + "/forgejo", std::string("secret"),
                                  std::string("ALLOWED_HOST_LIST"), std::string("Issue comments")}) {
    EXPECT_NE(never.fix.find(part), std::string::npos) << part << " missing from: " << never.fix;
  }

  // Events held for a listener of this workstation, and how old they are; a
  // registration of another host is not this workstation's business.
  s.registrations[1]["waiting"] = 3;
  // Two hours before the fixed clock, hence "2h 00m" in the expected text.
  s.registrations[1]["oldest_waiting"] = "2027-01-04T22:00:00Z";
  CheckResult held = find(s.run(), "relay queue");
  EXPECT_EQ(held.detail, "the relay holds 3 event(s) for " + s.slot.url("/wakeup") + ", the oldest from 2h 00m ago");
  EXPECT_EQ(held.detail.find("10.77.0.7"), std::string::npos);
}

TEST(Doctor, UrlHosts) {
  // What is returned for each kind of URL: a missing port is filled in from the scheme (443 for
  // https), the query is cut off, and a user name, a password and IPv6 brackets are removed from
  // the host. 70000 is above the highest port, 65535, so the port becomes 0 while the host stays.
  // Another scheme, or no URL at all, leaves everything empty.
  struct Case {
    std::string url, host;
    int port;
    std::string path;
  } cases[] = {
      {"http://10.0.0.5:18081/wakeup", "10.0.0.5", 18081, "/wakeup"},
      {"https://relay.example/x?y=1", "relay.example", 443, "/x"},
      {"http://user:pw@[::1]:20000/wakeup", "::1", 20000, "/wakeup"},
      {"http://h:70000/", "h", 0, "/"},
      {"ftp://h/", "", 0, ""},
      {"nonsense", "", 0, ""},
  };
  for (const Case& c : cases) {
    UrlHost u = urlHost(c.url);
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.path, c.path) << c.url;
  }
}

// Fixes the exact text of a report: a pass is one line, a failure adds its advice indented by four
// spaces, and a skip puts its reason in brackets.
TEST(Doctor, ReportLinesAndJson) {
  std::vector<CheckResult> checks = {
      {"token", Outcome::kPass, "from the environment (FORGEJO_TOKEN)", ""},
      {"relay", Outcome::kFail, "https://relay.example not reachable: refused", "Fix the relay URL."},
      {"worktree", Outcome::kSkip, "not inside a tolva-slot-N worktree", ""},
  };
  EXPECT_EQ(formatReport(checks, false),
            "\u2713 token: from the environment (FORGEJO_TOKEN)\n"
            "\u2717 relay: https://relay.example not reachable: refused\n"
            "    Fix the relay URL.\n"
            "- worktree: skipped (not inside a tolva-slot-N worktree)\n");
  auto v = nlohmann::json::parse(formatReportJson(checks));
  EXPECT_EQ(v["ok"], false);
  EXPECT_EQ(v["checks"][1]["result"], "fail");
  EXPECT_EQ(v["checks"][1]["fix"], "Fix the relay URL.");
  EXPECT_EQ(v["checks"][2]["result"], "skip");
  // Leaves out the failed check: with only a pass and a skip the result is ok.
  EXPECT_TRUE(nlohmann::json::parse(formatReportJson({checks[0], checks[2]}))["ok"]);

  // A warning shows its fix and does not fail the run.
  const std::vector<CheckResult> warning = {
      {"webhook", Outcome::kWarn, "no webhook from Forgejo yet", "Add the webhook."}};
  EXPECT_EQ(formatReport(warning, false), "! webhook: no webhook from Forgejo yet\n    Add the webhook.\n");
  auto w = nlohmann::json::parse(formatReportJson(warning));
  EXPECT_EQ(w["ok"], true);
  EXPECT_EQ(w["checks"][0]["result"], "warn");
}

TEST(Doctor, TokenFromATeaLoginNamesTheLoginNotTheToken) {
  Stack s;
  s.fake.env.erase("FORGEJO_TOKEN");
  s.opts.forgejoUrl = "https://forge.example";
  // Found through HOME, which the fake environment points at the test's directory. The login's url
  // has to equal the forge URL set above for its token to be chosen.
  tolva::testing::writeFile(s.home + "/.config/tea/config.yml",
                            "logins:\n  - name: work\n    url: https://forge.example\n    token: " + kToken + "\n");
  // The token check comes first in the list, so front() picks it. Only its result matters here, so
  // the services are not given their answers.
  CheckResult token = runChecks(s.opts, s.fake.world).front();
  EXPECT_EQ(token.outcome, Outcome::kPass);
  EXPECT_EQ(token.detail, "from tea login \"work\" in " + s.home + "/.config/tea/config.yml");
}

TEST(Doctor, InsideASlotWorktree) {
  Stack s;
  // A slot number of its own, so that its /tmp log path is this test's.
  const int n = 5000 + static_cast<int>(::getpid() % 4000);
  const std::string name = "tolva-slot-" + std::to_string(n);
  const std::string log = "/tmp/wakeup-" + name + ".log";
  std::filesystem::create_directories(s.home + "/" + name);
  s.fake.cwd = s.home + "/" + name;
  // An earlier run with the same number may have left a log or link behind, which would spoil the
  // first result.
  std::filesystem::remove(log);
  std::vector<CheckResult> checks = runChecks(s.opts, s.fake.world);
  EXPECT_EQ(find(checks, "worktree").detail, fmt::format("slot {}, port {}", name, n + 19998));
  EXPECT_EQ(find(checks, "wakeup log").outcome, Outcome::kPass);
  // Someone planted a link where the listener will write.
  std::filesystem::create_symlink(s.home + "/elsewhere", log);
  checks = runChecks(s.opts, s.fake.world);
  EXPECT_EQ(find(checks, "wakeup log").outcome, Outcome::kFail);
  EXPECT_EQ(find(checks, "wakeup log").detail, log + ": a symbolic link");
  std::filesystem::remove(log);
}

TEST(Doctor, ExitStatusAndJsonFromTheCommand) {
  Stack s;
  // Called by hand, because the checks run in a child process here and run() is not used. That
  // process also has the real clock and not the fixed one, so ages are not compared.
  s.serve();
  std::vector<std::string> args = {"doctor", "--forgejo-url", s.opts.forgejoUrl, "--relay", s.opts.relay,
                                   "--dispatcher-url", s.opts.dispatcherUrl, "--state-file", s.opts.stateFile,
                                   "--repo", "demo/tolva"};
  tolva::testing::ChildOptions o{.args = args, .env = {{"FORGEJO_TOKEN", kToken}, {"HOME", s.home}}, .cwd = s.home};
  ChildResult good = tolva::testing::runChild(o);
  EXPECT_EQ(good.exitCode, 0) << good.out << good.err;
  EXPECT_NE(good.out.find("\u2713 forgejo: " + s.opts.forgejoUrl + " accepts the token of \"alice\"\n"),
            std::string::npos)
      << good.out;

  o.args.push_back("--json");
  // Index 4 holds the value that follows --relay. `o` has its own copy of the arguments, so it is
  // changed there.
  o.args[4] = deadUrl();  // --relay
  ChildResult bad = tolva::testing::runChild(o);
  EXPECT_EQ(bad.exitCode, 1);
  // Standard output must be JSON and nothing else; the summary line goes to standard error.
  auto v = nlohmann::json::parse(bad.out);
  EXPECT_EQ(v["ok"], false);
  // The dead relay counts as one failure, since the checks that need it are skipped. The 16 is the
  // full list of checks, the same number that allGoodBut() names.
  EXPECT_EQ(bad.err, "doctor: 1 of 16 checks failed\n");
  EXPECT_EQ((bad.out + bad.err + good.out + good.err).find(kToken), std::string::npos);
}

}  // namespace
}  // namespace tolva::doctor

// Registrations outlive the process: one file written whole, read back only
// when it is the user's own.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/tolva_process.h"
#include "relay/captured_log.h"
#include "relay/registration_store.h"

namespace tolva::relay {
namespace {

using namespace std::chrono_literals;
using namespace tolva::testing;

// Drives the registration store directly, with no relay process, and checks what it holds in
// memory against what a second store reads back from the same path. Tests that need a file take a
// StateFile, whose directory must outlive the stores using it. The tests cover matching events to
// URLs, the file's exact text and mode, damaged or unsuitable files, the size bound, dropping URLs
// that keep failing, and the rule of one key for a URL. Time is passed in as an argument, so spans
// of many hours need no waiting.
const AgentRegistration kDispatcher{"ravik/tolva", 0, "", "http://10.0.0.2:18081/wakeup"};
// Same repository as kDispatcher but tied to issue 42, where the 0 above stands for no particular
// issue.
const AgentRegistration kListener{"ravik/tolva", 42, "", "http://10.0.0.2:19999/wakeup"};

// A state file in a temporary directory of its own, and a log for the stores
// that keep it.
struct StateFile {
  const std::string dir = makeTempDir("tolva-relay-store");
  // Has to come after dir, because members are initialised in the order they are declared.
  RemoveOnExit cleanup{dir};
  const std::string path = dir + "/relay.json";
  CapturedLog log;
};

TEST(RegistrationStore, KeepsRegistrationsAcrossARestart) {
  StateFile file;
  const std::string& path = file.path;
  CapturedLog& log = file.log;
  {
    // The store lives only in this block, so the later ones can learn of its registrations from
    // the file alone.
    RegistrationStore store(path, log.logger);
    // No file exists yet: that counts as zero registrations and is not worth a log line, as the
    // empty log at the end confirms.
    EXPECT_EQ(store.load(), 0u);
    EXPECT_EQ(*store.add(kDispatcher), RegistrationStore::Added::kNew);
    EXPECT_EQ(*store.add(kListener), RegistrationStore::Added::kNew);
    // The same four values again are the same registration.
    EXPECT_EQ(*store.add(kListener), RegistrationStore::Added::kExisting);
    EXPECT_EQ(store.size(), 2u);
  }
  // Entries stand in the order they were added, and an issue of 0 or an empty branch is left out.
  EXPECT_EQ(readFile(path),
            R"({"registrations":[{"repo":"ravik/tolva","url":"http://10.0.0.2:18081/wakeup"},)"
            R"({"repo":"ravik/tolva","issue":42,"url":"http://10.0.0.2:19999/wakeup"}]})"
            "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RegistrationStore again(path, log.logger);
  EXPECT_EQ(again.load(), 2u);
  // An event on issue 42 matches both the repository-wide registration and the one for that issue;
  // issue 43 below matches only the first.
  EXPECT_EQ(again.targetsFor({"issue_comment", "ravik/tolva", 42}),
            (std::vector<std::string>{kDispatcher.url, kListener.url}));
  EXPECT_EQ(again.targetsFor({"issue_comment", "ravik/tolva", 43}), (std::vector<std::string>{kDispatcher.url}));
  EXPECT_EQ(*again.remove(kListener), true);
  // Removing what is already gone is a plain false, not an error.
  EXPECT_EQ(*again.remove(kListener), false);

  // Loading 1 instead of 2 shows that remove also rewrote the file.
  RegistrationStore third(path, log.logger);
  EXPECT_EQ(third.load(), 1u);
  EXPECT_EQ(log.all(), "");
}

TEST(RegistrationStore, ReadsOnlyTheUsersOwnRegularFile) {
  std::string dir = makeTempDir("tolva-relay-store");
  RemoveOnExit cleanup{dir};
  // Valid content, so the cases that plant it are turned down for the file's mode or kind and not
  // for its text.
  const std::string good = R"({"registrations":[{"repo":"ravik/tolva","url":"http://h/w"}]})";
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> plant;
    std::string logged;  // part of the log line
    std::size_t loaded;
  };
  const Case cases[] = {
      {"writable by others", [&](const std::string& p) { writeFile(p, good); ::chmod(p.c_str(), 0666); },
       "writable by group or others (mode 0666); starting empty", 0},
      {"a link", [&](const std::string& p) { writeFile(p + ".real", good); ::symlink((p + ".real").c_str(), p.c_str()); },
       "ignoring", 0},
      {"a directory", [&](const std::string& p) { ::mkdir(p.c_str(), 0700); }, "not a regular file", 0},
      {"not JSON", [&](const std::string& p) { writeFile(p, "{\"registrations\":"); ::chmod(p.c_str(), 0600); },
       "starting empty", 0},
      {"one bad entry", [&](const std::string& p) {
         // A bad entry costs only itself: "x" is skipped with a log line, while "a/b" still loads,
         // hence the count of 1.
         writeFile(p, R"({"registrations":[{"repo":"x","url":"http://h/w"},{"repo":"a/b","url":"http://h/v"}]})");
         ::chmod(p.c_str(), 0600);
       }, "skipped a registration: invalid repository \"x\"", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A path per case keeps one case's file, link or directory out of the next one's way.
    const std::string path = dir + "/state-" + std::to_string(n++) + ".json";
    c.plant(path);
    CapturedLog log;
    RegistrationStore store(path, log.logger);
    EXPECT_EQ(store.load(), c.loaded) << c.name;
    EXPECT_NE(log.all().find(c.logged), std::string::npos) << c.name << ": " << log.all();
  }
}

// The directory does not exist, so the write fails. add then returns an error and the registration
// is not held in memory either, which keeps memory and file in agreement.
TEST(RegistrationStore, AnUnsavedRegistrationIsNotKept) {
  CapturedLog log;
  RegistrationStore store("/nonexistent-dir-for-tolva/relay.json", log.logger);
  Result<RegistrationStore::Added> added = store.add(kListener);
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().message().find("write failed"), std::string::npos) << added.error().message();
  EXPECT_EQ(store.size(), 0u);
}

// With a bound of 2 the third registration gets kFull, which is an ordinary result and not an
// error. Repeating the second still gives kExisting, so a full store goes on recognising what it
// holds.
TEST(RegistrationStore, RefusesBeyondItsBound) {
  CapturedLog log;
  RegistrationStore store("", log.logger, 2);
  EXPECT_EQ(*store.add({"a/b", 1, "", "http://h/1"}), RegistrationStore::Added::kNew);
  EXPECT_EQ(*store.add({"a/b", 2, "", "http://h/2"}), RegistrationStore::Added::kNew);
  EXPECT_EQ(*store.add({"a/b", 3, "", "http://h/3"}), RegistrationStore::Added::kFull);
  EXPECT_EQ(*store.add({"a/b", 2, "", "http://h/2"}), RegistrationStore::Added::kExisting);
}

TEST(RegistrationStore, DropsAUrlWhoseDeliveriesFailedForTheWholeSpan) {
  StateFile file;
  const std::string& path = file.path;
  CapturedLog& log = file.log;
  RegistrationStore store(path, log.logger);
  // Shares the listener's URL, so that one failing URL has two registrations to lose.
  const AgentRegistration branch{"ravik/tolva", 0, "feat/x", kListener.url};
  ASSERT_TRUE(store.add(kDispatcher));
  ASSERT_TRUE(store.add(kListener));
  ASSERT_TRUE(store.add(branch));
  const auto t0 = RegistrationStore::Clock::time_point{} + 1000h;

  EXPECT_TRUE(store.noteFailed(kListener.url, t0, 24h).empty());
  EXPECT_TRUE(store.noteFailed(kListener.url, t0 + 23h, 24h).empty());
  // A success in between starts the span again.
  store.noteDelivered(kListener.url);
  EXPECT_FALSE(store.failingSince(kListener.url));
  // Without the reset this would be 30 hours after the first failure and already past the span.
  // Now it starts a new one: at 53 h only 23 hours have passed, and at 54 h exactly 24, which is
  // enough to drop.
  EXPECT_TRUE(store.noteFailed(kListener.url, t0 + 30h, 24h).empty());
  EXPECT_TRUE(store.noteFailed(kListener.url, t0 + 53h, 24h).empty());
  std::vector<AgentRegistration> dropped = store.noteFailed(kListener.url, t0 + 54h, 24h);
  // Failures are counted by URL, so the issue and the branch registration go together, each with
  // its own log line.
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(store.all().size(), 1u);
  EXPECT_EQ(store.all()[0].url, kDispatcher.url);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_NE(log.lines[0].find(
                R"(relay: dropped registration {"repo":"ravik/tolva","issue":42,"url":"http://10.0.0.2:19999/wakeup"}: deliveries have failed for 24 h)"),
            std::string::npos)
      << log.lines[0];
  // The drop reached the file too, so a restart does not bring the dead URL back.
  RegistrationStore reread(path, log.logger);
  EXPECT_EQ(reread.load(), 1u);
}

TEST(RegistrationStore, KeepsTheKeyOfAURLButNeverAToken) {
  StateFile file;
  const std::string& path = file.path;
  CapturedLog& log = file.log;
  const std::string oldKey(64, 'a');
  const std::string newKey(64, 'b');
  AgentRegistration issue = kListener;
  issue.key = oldKey;
  issue.token = "forgejo-token-1";
  // Uses the same key as the issue registration, which is why a second registration for this URL
  // is accepted.
  AgentRegistration branch{"ravik/tolva", 0, "feat/x", kListener.url, oldKey, "forgejo-token-1"};
  {
    RegistrationStore store(path, log.logger);
    EXPECT_EQ(*store.add(issue), RegistrationStore::Added::kNew);
    EXPECT_EQ(*store.add(branch), RegistrationStore::Added::kNew);
    EXPECT_EQ(*store.add(kDispatcher), RegistrationStore::Added::kNew);
    EXPECT_EQ(store.keyFor(kListener.url), oldKey);
    EXPECT_EQ(store.keyFor(kDispatcher.url), "");
    // A URL keeps the one key its registrations were made with: another key,
    // or a new registration without one, would be signed with a key its
    // registrant never showed; the same registration without a key changes
    // nothing.
    AgentRegistration stranger{"evil/other", 0, "", kListener.url, newKey, "forgejo-token-2"};
    EXPECT_EQ(*store.add(stranger), RegistrationStore::Added::kOtherKey);
    stranger.key.clear();
    EXPECT_EQ(*store.add(stranger), RegistrationStore::Added::kOtherKey);
    issue.key = newKey;
    EXPECT_EQ(*store.add(issue), RegistrationStore::Added::kOtherKey);
    EXPECT_EQ(*store.add(kListener), RegistrationStore::Added::kExisting);
    EXPECT_EQ(store.keyFor(kListener.url), oldKey);
    // A key for a URL whose registrations have none replaces them.
    AgentRegistration keyedDispatcher = kDispatcher;
    keyedDispatcher.key = newKey;
    // kNew here means replaced, not added beside the old one: the size below stays 3, for the
    // issue, the branch and the dispatcher.
    EXPECT_EQ(*store.add(keyedDispatcher), RegistrationStore::Added::kNew);
    EXPECT_EQ(store.keyFor(kDispatcher.url), newKey);
    EXPECT_EQ(store.size(), 3u);
  }
  const std::string text = readFile(path);
  EXPECT_EQ(text.find("forgejo-token-1"), std::string::npos) << text;
  // A refused registration leaves no trace in the file.
  EXPECT_EQ(text.find("evil/other"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("url":"http://10.0.0.2:19999/wakeup","key":")" + oldKey + "\""), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RegistrationStore again(path, log.logger);
  EXPECT_EQ(again.load(), 3u);
  EXPECT_EQ(again.keyFor(kListener.url), oldKey);
  EXPECT_EQ(again.keyFor(kDispatcher.url), newKey);
  // Keys come back after a reload but tokens do not, since they were never written.
  for (const AgentRegistration& r : again.all()) EXPECT_EQ(r.token, "");
  EXPECT_EQ(log.all(), "");
}

}  // namespace
}  // namespace tolva::relay

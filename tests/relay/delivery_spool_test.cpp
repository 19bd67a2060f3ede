// The spool file: what was appended and not removed comes back in order
// after a restart, a cut-off last record is ignored, removed entries do not
// pile up, and a file that is not ours is never read.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "fakes/tolva_process.h"
#include "relay/captured_log.h"
#include "relay/delivery_spool.h"

namespace tolva::relay {
namespace {

using tolva::testing::RemoveOnExit;

std::shared_ptr<const std::string> body(const std::string& text) { return std::make_shared<const std::string>(text); }

// "url label body" of each entry, in order.
std::vector<std::string> shown(const std::vector<SpooledEntry>& entries) {
  std::vector<std::string> out;
  for (const SpooledEntry& e : entries) out.push_back(e.url + " " + e.label + " " + *e.body);
  return out;
}

// A temporary directory with a spool path in it, removed again on destruction. Member order
// matters: cleanup and path are both initialized from dir, so dir must stay first.
struct SpoolDir {
  std::string dir = tolva::testing::makeTempDir("tolva-spool");
  RemoveOnExit cleanup{dir};
  std::string path = dir + "/relay-spool";
  CapturedLog log;

  // Stands in for a restart: a new DeliverySpool reads the file at the same path and is gone again
  // on return, leaving a copy of the entries. It uses EXPECT because gtest's fatal ASSERT macros
  // cannot be used in a function that returns a value; on failure the caller gets an empty list.
  std::vector<SpooledEntry> reopen(SpoolLimits limits = {}) {
    DeliverySpool spool(path, log.logger, limits);
    Result<std::vector<SpooledEntry>> entries = spool.open();
    EXPECT_TRUE(entries) << entries.error().message();
    return entries ? *entries : std::vector<SpooledEntry>{};
  }
  std::string bytes() const { return tolva::testing::readFile(path); }
};

TEST(DeliverySpool, GivesBackWhatStillWaitsInOrderAfterARestart) {
  SpoolDir d;
  {
    DeliverySpool spool(d.path, d.log.logger);
    ASSERT_TRUE(spool.open());
    // One append for two targets makes two entries with separate ids, in the order of the URLs, so
    // that each target's delivery can be removed on its own.
    auto first = spool.append({"http://a/w", "http://b/w"}, "issue_comment r#1", body(R"({"n":1})"));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 2u);
    // The explicit length of 5 keeps the leading zero byte, where a plain C string would end at
    // once. Bodies must survive as raw bytes, zero bytes and line breaks included.
    auto second = spool.append({"http://a/w"}, "issue_comment r#2", body(std::string("\0two\n", 5)));
    ASSERT_TRUE(second);
    spool.remove((*first)[0]);  // delivered to a
    spool.remove(12345);        // unknown: nothing happens
    // Three entries were added and one was removed; the unknown id must not lower the count.
    EXPECT_EQ(spool.liveEntries(), 2u);
  }
  struct stat st {};
  ASSERT_EQ(::stat(d.path.c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::vector<SpooledEntry> back = d.reopen();
  EXPECT_EQ(shown(back), (std::vector<std::string>{"http://b/w issue_comment r#1 {\"n\":1}",
                                                   "http://a/w issue_comment r#2 " + std::string("\0two\n", 5)}));
  // Ids go on growing after a restart, so order holds across restarts.
  DeliverySpool spool(d.path, d.log.logger);
  ASSERT_TRUE(spool.open());
  auto third = spool.append({"http://a/w"}, "x", body("3"));
  ASSERT_TRUE(third);
  // If ids started over after a restart, a new entry could share the id of one still waiting, and
  // removing one would hit the other.
  EXPECT_GT((*third)[0], back.back().id);
}

TEST(DeliverySpool, IgnoresATornOrDamagedLastRecord) {
  SpoolDir base;
  {
    DeliverySpool spool(base.path, base.log.logger);
    ASSERT_TRUE(spool.open());
    ASSERT_TRUE(spool.append({"http://a/w"}, "kept", body("first event")));
    ASSERT_TRUE(spool.append({"http://a/w"}, "torn", body("second event")));
  }
  const std::string whole = base.bytes();
  // Finds where the second record starts: the first URL after "kept" belongs to it, and 21 bytes
  // of that record (8 + 1 + 8 + 4) come before the URL. The first 8 are the length and the
  // checksum, which the cuts at +2 and +8 below rely on. A change to the record layout has to be
  // followed here.
  const std::size_t lastRecord = whole.find("http://a/w", whole.find("kept")) - 8 - 1 - 8 - 4;
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string flipped = whole;
  // Flipping one bit leaves the length right, so the checksum is what has to reveal the damage.
  flipped[whole.size() - 2] ^= 0x01;
  std::string badLength = whole;
  badLength[lastRecord + 3] = '\x7f';  // announces far more than the file holds
  const Case cases[] = {
      {"cut inside the length", whole.substr(0, lastRecord + 2)},
      {"cut after the checksum", whole.substr(0, lastRecord + 8)},
      {"cut inside the body", whole.substr(0, whole.size() - 3)},
      {"one byte of the body changed", flipped},
      {"a length past the end", badLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpoolDir d;
    // The mode is set explicitly afterwards because a spool writable by group or others is
    // ignored, and the mode of a newly created file depends on the umask.
    tolva::testing::writeFile(d.path, c.bytes);
    ::chmod(d.path.c_str(), 0600);
    EXPECT_EQ(shown(d.reopen()), std::vector<std::string>{"http://a/w kept first event"});
    // The log must name the offset where the damaged record begins, not the byte where the damage
    // lies.
    EXPECT_NE(d.log.all().find("relay: spool: ignored a torn or damaged record at byte " +
                               std::to_string(lastRecord) + " of " + d.path),
              std::string::npos)
        << d.log.all();
    // The file was rewritten whole: the next start reads it without a word.
    d.log.lines.clear();
    {
      DeliverySpool spool(d.path, d.log.logger);
      ASSERT_TRUE(spool.open());
      // Appending after the repair shows that new records land right behind the last good one. Had
      // the damaged bytes stayed in between, the next start would stop at them and lose this
      // event.
      ASSERT_TRUE(spool.append({"http://a/w"}, "after", body("third event")));
    }
    EXPECT_EQ(shown(d.reopen()),
              (std::vector<std::string>{"http://a/w kept first event", "http://a/w after third event"}));
    EXPECT_EQ(d.log.all(), "");
  }
}

TEST(DeliverySpool, CompactsSoRemovedEntriesDoNotPileUp) {
  SpoolDir d;
  // The bounds are 65536 bytes for the file and 8192 for compacting. The loop below pushes 2000
  // bodies of 500 bytes, a million bytes, through a file this small.
  const SpoolLimits limits{.maxFileBytes = 64u << 10, .compactAfterBytes = 8u << 10};
  const std::string payload(500, 'x');
  std::vector<uint64_t> kept;
  {
    DeliverySpool spool(d.path, d.log.logger, limits);
    ASSERT_TRUE(spool.open());
    // Far more than the bound passes through; two entries stay waiting.
    for (int i = 0; i < 2000; ++i) {
      auto ids = spool.append({"http://a/w"}, "e" + std::to_string(i), body(payload));
      ASSERT_TRUE(ids) << i << ": " << ids.error().message();
      if (i == 10 || i == 1500) {
        kept.push_back((*ids)[0]);
      } else {
        spool.remove((*ids)[0]);
      }
      // The ceiling is 8192 + 1120 = 9312 bytes, checked after each round so that a brief growth
      // is noticed as well. It stays far below the 65536 at which appends would be refused.
      ASSERT_LE(spool.fileBytes(), limits.compactAfterBytes + 2 * 560) << i;
    }
    EXPECT_EQ(spool.liveEntries(), 2u);
  }
  const std::vector<SpooledEntry> back = d.reopen(limits);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].label, "e10");
  EXPECT_EQ(back[1].label, "e1500");
  // No temporary file is left beside it.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(d.dir)) ++files;
  // The one file counted is the spool itself.
  EXPECT_EQ(files, 1u);
}

TEST(DeliverySpool, RefusesAppendsPastItsBoundUntilRoomIsFreed) {
  SpoolDir d;
  // The compacting threshold of 1 MiB lies far above the 4096 bytes allowed, so size alone does
  // not trigger it here. Room can come only from compacting when an append would not fit.
  const SpoolLimits limits{.maxFileBytes = 4096, .compactAfterBytes = 1u << 20};
  DeliverySpool spool(d.path, d.log.logger, limits);
  ASSERT_TRUE(spool.open());
  std::vector<uint64_t> ids;
  // Fills the spool until it refuses. Four bodies take 4000 bytes and their record headers carry
  // them past 4096, so the fourth append fails. The check for fewer than 10 ids stops the loop if
  // the bound were not enforced.
  for (;;) {
    auto r = spool.append({"http://a/w"}, "e", body(std::string(1000, 'x')));
    if (!r) {
      EXPECT_EQ(r.error().message(), "spool: " + d.path + " is full (" + std::to_string(spool.fileBytes()) +
                                         " bytes waiting)");
      break;
    }
    ids.push_back((*r)[0]);
    ASSERT_LT(ids.size(), 10u);
  }
  EXPECT_LE(spool.fileBytes(), limits.maxFileBytes);
  spool.remove(ids.front());
  // The removed entry's room is reclaimed by compacting.
  EXPECT_TRUE(spool.append({"http://a/w"}, "e", body(std::string(1000, 'x'))));
  // One entry went and one came, so the number equals the ids collected. The first spool is still
  // open at this point, so the records must already be in the file without waiting for it to
  // close.
  EXPECT_EQ(d.reopen(limits).size(), ids.size());
}

// Each case plants a file that must not be taken over, opens the spool on it and expects no
// entries, a logged reason and a new private file in its place.
TEST(DeliverySpool, NeverReadsAFileThatIsNotItsOwn) {
  struct Case {
    const char* name;
    std::function<void(SpoolDir&)> plant;
    const char* why;
  };
  // Logs to its own CapturedLog, so the planting adds nothing to the log that is searched later.
  auto spoolWithOneEntry = [](const std::string& path) {
    CapturedLog log;
    DeliverySpool spool(path, log.logger);
    ASSERT_TRUE(spool.open());
    ASSERT_TRUE(spool.append({"http://evil/w"}, "planted", body("{}")));
  };
  const Case cases[] = {
      {"a link to a spool elsewhere",
       [&](SpoolDir& d) {
         spoolWithOneEntry(d.dir + "/elsewhere");
         ASSERT_EQ(::symlink((d.dir + "/elsewhere").c_str(), d.path.c_str()), 0);
       },
       "it is a symbolic link"},
      {"writable by others",
       [&](SpoolDir& d) {
         // The content is a valid spool, so the permissions, loosened after writing, are the sole
         // reason to ignore it.
         spoolWithOneEntry(d.path);
         ::chmod(d.path.c_str(), 0666);
       },
       "writable by group or others (mode 0666)"},
      {"not a spool", [](SpoolDir& d) { tolva::testing::writeFile(d.path, "{\"registrations\":[]}\n"); },
       "not a spool file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpoolDir d;
    c.plant(d);
    EXPECT_TRUE(d.reopen().empty());
    EXPECT_NE(d.log.all().find("relay: spool: ignoring " + d.path + ": " + c.why + "; starting empty"),
              std::string::npos)
        << d.log.all();
    // The path now holds a fresh spool of this user; a link's target is untouched.
    struct stat st {};
    // lstat does not follow links, so a regular file here proves that the link itself was
    // replaced; stat would report on the link's target instead.
    ASSERT_EQ(::lstat(d.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the link case creates this file. Its single entry must still be there, which shows that
    // the new spool was not written through the link.
    if (std::filesystem::exists(d.dir + "/elsewhere")) {
      CapturedLog log;
      DeliverySpool other(d.dir + "/elsewhere", log.logger);
      auto entries = other.open();
      ASSERT_TRUE(entries);
      EXPECT_EQ(entries->size(), 1u);
    }
  }
}

// Eight threads append 50 entries each to one spool, so 400 must come back. A lost or interleaved
// write would show as a missing or damaged record.
TEST(DeliverySpool, ConcurrentAppendsAllReachTheFile) {
  SpoolDir d;
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  {
    DeliverySpool spool(d.path, d.log.logger);
    ASSERT_TRUE(spool.open());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop goes on changing it. The spool is
      // captured by reference, so the threads have to be joined before the inner scope destroys
      // it.
      threads.emplace_back([&spool, t] {
        for (int i = 0; i < kEach; ++i) {
          EXPECT_TRUE(spool.append({"http://a/w"}, std::to_string(t) + "." + std::to_string(i), body("{}")));
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  const std::vector<SpooledEntry> back = d.reopen();
  ASSERT_EQ(back.size(), static_cast<std::size_t>(kThreads * kEach));
  // Each thread's entries come back in the order it appended them.
  std::vector<int> next(kThreads, 0);
  for (const SpooledEntry& e : back) {
    // stoi stops at the dot, so the label "3.17" gives thread 3. The next number expected for that
    // thread then has to be 17; how the threads mix with one another is left open.
    const int t = std::stoi(e.label);
    EXPECT_EQ(e.label, std::to_string(t) + "." + std::to_string(next[t]++));
  }
}

}  // namespace
}  // namespace tolva::relay

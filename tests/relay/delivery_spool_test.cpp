// The spool file: what was appended and not removed comes back in order
// after a restart, a cut-off last record is ignored, removed entries do not
// pile up, a file that is not ours is never read, a body is kept once for all
// its targets, the deliveries seen come back too, and a full disk or a power
// cut loses nothing that was acknowledged.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <boost/crc.hpp>

#include <atomic>
#include <filesystem>
#include <thread>

#include "fakes/loop_file_system.h"
#include "fakes/tolva_process.h"
#include "relay/captured_log.h"
#include "relay/delivery_spool.h"

namespace tolva::relay {
namespace {

using tolva::testing::RemoveOnExit;

std::shared_ptr<const std::string> body(const std::string& text) { return std::make_shared<const std::string>(text); }

// "url label body" of each (delivery, target) waiting, in order.
std::vector<std::string> shown(const std::vector<SpooledDelivery>& deliveries) {
  std::vector<std::string> out;
  for (const SpooledDelivery& d : deliveries) {
    for (const std::string& url : d.urls) out.push_back(url + " " + d.label + " " + *d.body);
  }
  return out;
}

struct SpoolDir {
  std::string dir = tolva::testing::makeTempDir("tolva-spool");
  RemoveOnExit cleanup{dir};
  std::string path = dir + "/relay-spool";
  CapturedLog log;

  std::vector<SpooledDelivery> reopen(SpoolLimits limits = {}) { return reopenWhole(limits).deliveries; }
  SpoolContents reopenWhole(SpoolLimits limits = {}) {
    DeliverySpool spool(path, log.logger, limits);
    return spool.open();
  }
  std::string bytes() const { return tolva::testing::readFile(path); }
};

TEST(DeliverySpool, GivesBackWhatStillWaitsInOrderAfterARestart) {
  SpoolDir d;
  {
    DeliverySpool spool(d.path, d.log.logger);
    spool.open();
    auto first = spool.append({"http://a/w", "http://b/w"}, "issue_comment r#1", body(R"({"n":1})"));
    ASSERT_TRUE(first);
    ASSERT_EQ(spool.liveEntries(), 2u);
    auto second = spool.append({"http://a/w"}, "issue_comment r#2", body(std::string("\0two\n", 5)));
    ASSERT_TRUE(second);
    spool.remove(*first, "http://a/w");  // delivered to a
    spool.remove(12345, "http://a/w");   // unknown: nothing happens
    spool.remove(*first, "http://c/w");  // not one of its targets: nothing happens
    EXPECT_EQ(spool.liveEntries(), 2u);
  }
  struct stat st {};
  ASSERT_EQ(::stat(d.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::vector<SpooledDelivery> back = d.reopen();
  EXPECT_EQ(shown(back), (std::vector<std::string>{"http://b/w issue_comment r#1 {\"n\":1}",
                                                   "http://a/w issue_comment r#2 " + std::string("\0two\n", 5)}));
  // Ids go on growing after a restart, so order holds across restarts.
  DeliverySpool spool(d.path, d.log.logger);
  spool.open();
  auto third = spool.append({"http://a/w"}, "x", body("3"));
  ASSERT_TRUE(third);
  EXPECT_GT(*third, back.back().id);
}

TEST(DeliverySpool, IgnoresATornOrDamagedLastRecord) {
  SpoolDir base;
  {
    DeliverySpool spool(base.path, base.log.logger);
    spool.open();
    ASSERT_TRUE(spool.append({"http://a/w"}, "kept", body("first event")));
    ASSERT_TRUE(spool.append({"http://a/w"}, "torn", body("second event")));
  }
  const std::string whole = base.bytes();
  // The second record: its head (8), type, id, accept time, target count, URL length.
  const std::size_t lastRecord = whole.find("http://a/w", whole.find("kept")) - 8 - 1 - 8 - 8 - 4 - 4;
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string flipped = whole;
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
    tolva::testing::writeFile(d.path, c.bytes);
    ::chmod(d.path.c_str(), 0600);
    EXPECT_EQ(shown(d.reopen()), std::vector<std::string>{"http://a/w kept first event"});
    EXPECT_NE(d.log.all().find("relay: spool: ignored a torn or damaged record at byte " +
                               std::to_string(lastRecord) + " of " + d.path),
              std::string::npos)
        << d.log.all();
    // The file was rewritten whole: the next start reads it without a word.
    d.log.lines.clear();
    {
      DeliverySpool spool(d.path, d.log.logger);
      spool.open();
      ASSERT_TRUE(spool.append({"http://a/w"}, "after", body("third event")));
    }
    EXPECT_EQ(shown(d.reopen()),
              (std::vector<std::string>{"http://a/w kept first event", "http://a/w after third event"}));
    EXPECT_EQ(d.log.all(), "");
  }
}

TEST(DeliverySpool, CompactsSoRemovedEntriesDoNotPileUp) {
  SpoolDir d;
  const SpoolLimits limits{.maxFileBytes = 64u << 10, .compactAfterBytes = 8u << 10};
  const std::string payload(500, 'x');
  std::vector<uint64_t> kept;
  {
    DeliverySpool spool(d.path, d.log.logger, limits);
    spool.open();
    // Far more than the bound passes through; two entries stay waiting.
    for (int i = 0; i < 2000; ++i) {
      auto ids = spool.append({"http://a/w"}, "e" + std::to_string(i), body(payload));
      ASSERT_TRUE(ids) << i << ": " << ids.error().message();
      if (i == 10 || i == 1500) {
        kept.push_back(*ids);
      } else {
        spool.remove(*ids, "http://a/w");
      }
      ASSERT_LE(spool.fileBytes(), limits.compactAfterBytes + 2 * 560) << i;
    }
    EXPECT_EQ(spool.liveEntries(), 2u);
  }
  const std::vector<SpooledDelivery> back = d.reopen(limits);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].label, "e10");
  EXPECT_EQ(back[1].label, "e1500");
  // No temporary file is left beside it.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(d.dir)) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(DeliverySpool, RefusesAppendsPastItsBoundUntilRoomIsFreed) {
  SpoolDir d;
  const SpoolLimits limits{.maxFileBytes = 4096, .compactAfterBytes = 1u << 20};
  DeliverySpool spool(d.path, d.log.logger, limits);
  spool.open();
  std::vector<uint64_t> ids;
  for (;;) {
    auto r = spool.append({"http://a/w"}, "e", body(std::string(1000, 'x')));
    if (!r) {
      EXPECT_EQ(r.error().message(), "spool: " + d.path + " is full (" + std::to_string(spool.fileBytes()) +
                                         " bytes waiting)");
      break;
    }
    ids.push_back(*r);
    ASSERT_LT(ids.size(), 10u);
  }
  EXPECT_LE(spool.fileBytes(), limits.maxFileBytes);
  spool.remove(ids.front(), "http://a/w");
  // The removed entry's room is reclaimed by compacting.
  EXPECT_TRUE(spool.append({"http://a/w"}, "e", body(std::string(1000, 'x'))));
  EXPECT_EQ(d.reopen(limits).size(), ids.size());
}

TEST(DeliverySpool, NeverReadsAFileThatIsNotItsOwn) {
  struct Case {
    const char* name;
    std::function<void(SpoolDir&)> plant;
    const char* why;
  };
  auto spoolWithOneEntry = [](const std::string& path) {
    CapturedLog log;
    DeliverySpool spool(path, log.logger);
    spool.open();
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
    ASSERT_EQ(::lstat(d.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (std::filesystem::exists(d.dir + "/elsewhere")) {
      CapturedLog log;
      DeliverySpool other(d.dir + "/elsewhere", log.logger);
      EXPECT_EQ(other.open().deliveries.size(), 1u);
    }
  }
}

TEST(DeliverySpool, ConcurrentAppendsAllReachTheFile) {
  SpoolDir d;
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  {
    DeliverySpool spool(d.path, d.log.logger);
    spool.open();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&spool, t] {
        for (int i = 0; i < kEach; ++i) {
          EXPECT_TRUE(spool.append({"http://a/w"}, std::to_string(t) + "." + std::to_string(i), body("{}")));
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  const std::vector<SpooledDelivery> back = d.reopen();
  ASSERT_EQ(back.size(), static_cast<std::size_t>(kThreads * kEach));
  // Each thread's entries come back in the order it appended them.
  std::vector<int> next(kThreads, 0);
  for (const SpooledDelivery& e : back) {
    const int t = std::stoi(e.label);
    EXPECT_EQ(e.label, std::to_string(t) + "." + std::to_string(next[t]++));
  }
}

// Delivery threads remove their entries while others read the counts and
// remove theirs: every removal reaches the file, with no later append to
// carry it.
TEST(DeliverySpool, EveryConcurrentRemovalIsWrittenWithoutALaterAppend) {
  SpoolDir d;
  constexpr int kTargets = 64;
  {
    DeliverySpool spool(d.path, d.log.logger);
    spool.open();
    std::vector<std::string> urls;
    for (int i = 0; i < kTargets; ++i) urls.push_back("http://t" + std::to_string(i) + "/w");
    auto id = spool.append(urls, "issue_comment r#1", body("{}"));
    ASSERT_TRUE(id);
    std::atomic<bool> removing{true};
    std::thread reader([&] {
      while (removing) (void)spool.liveDeliveries();
    });
    std::vector<std::thread> removers;
    for (int t = 0; t < 8; ++t) {
      removers.emplace_back([&, t] {
        for (int i = t; i < kTargets; i += 8) spool.remove(*id, urls[i]);
      });
    }
    for (std::thread& t : removers) t.join();
    removing = false;
    reader.join();
    EXPECT_EQ(spool.liveEntries(), 0u);
    EXPECT_EQ(spool.liveDeliveries(), 0u);
  }
  EXPECT_TRUE(d.reopen().empty()) << "a removal was left unwritten";
}

// Delivery threads remove what appenders have just had flushed while other
// appends and their flushes go on: a removal made during a flush is written
// by that flush's appender when it ends. The file, read while the spool is
// still open (no closing write to carry them), holds every removal.
TEST(DeliverySpool, RemovalsMadeDuringFlushesReachTheFileWithTheirFlushers) {
  SpoolDir d;
  constexpr int kAppenders = 6;
  constexpr int kEach = 40;
  DeliverySpool spool(d.path, d.log.logger);
  spool.open();
  std::mutex mu;
  std::condition_variable appended;
  std::vector<uint64_t> ids;
  bool appending = true;
  std::thread remover([&] {
    std::unique_lock lock(mu);
    for (;;) {
      appended.wait(lock, [&] { return !ids.empty() || !appending; });
      if (ids.empty()) return;
      const uint64_t id = ids.back();
      ids.pop_back();
      lock.unlock();
      spool.remove(id, "http://a/w");
      lock.lock();
    }
  });
  std::vector<std::thread> appenders;
  for (int t = 0; t < kAppenders; ++t) {
    appenders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto id = spool.append({"http://a/w"}, std::to_string(t) + "." + std::to_string(i), body("{}"));
        ASSERT_TRUE(id);
        std::lock_guard lock(mu);
        ids.push_back(*id);
        appended.notify_one();
      }
    });
  }
  for (std::thread& t : appenders) t.join();
  {
    std::lock_guard lock(mu);
    appending = false;
    appended.notify_one();
  }
  remover.join();
  // Every append has returned, so every flush has ended (and written what it
  // took over); no append follows to carry a removal left behind.
  EXPECT_EQ(spool.liveDeliveries(), 0u);
  const std::string copy = d.dir + "/copy";
  std::filesystem::copy_file(d.path, copy);
  CapturedLog log;
  DeliverySpool reader(copy, log.logger);
  EXPECT_TRUE(reader.open().deliveries.empty()) << "a removal was left unwritten";
}

// Delivery threads remove while appenders queue up for the lock (not only
// while a flush runs): a remover that sees an append under way leaves its
// removal to it, and that appender writes it before it returns. Once every
// append and removal has returned, the file (read while the spool is still
// open) holds every removal and every append.
TEST(DeliverySpool, RemovalsMadeWhileAppendsAreUnderWayReachTheFileWithThem) {
  SpoolDir d;
  constexpr int kRemovers = 4;
  constexpr int kEarlier = 400;
  constexpr int kAppenders = 8;
  constexpr int kEach = 30;
  DeliverySpool spool(d.path, d.log.logger);
  spool.open();
  std::vector<uint64_t> earlier;
  for (int i = 0; i < kEarlier; ++i) {
    auto id = spool.append({"http://a/w"}, "earlier " + std::to_string(i), body("{}"));
    ASSERT_TRUE(id);
    earlier.push_back(*id);
  }
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kAppenders; ++t) {
    threads.emplace_back([&, t] {
      ++started;
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(spool.append({"http://b/w"}, "later", body(std::to_string(t) + "." + std::to_string(i))));
      }
    });
  }
  for (int t = 0; t < kRemovers; ++t) {
    threads.emplace_back([&, t] {
      while (started < kAppenders) std::this_thread::yield();
      for (int i = t; i < kEarlier; i += kRemovers) spool.remove(earlier[i], "http://a/w");
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(spool.liveDeliveries(), std::size_t{kAppenders * kEach});
  const std::string copy = d.dir + "/copy";
  std::filesystem::copy_file(d.path, copy);
  CapturedLog log;
  DeliverySpool reader(copy, log.logger);
  const std::vector<SpooledDelivery> back = reader.open().deliveries;
  EXPECT_EQ(back.size(), std::size_t{kAppenders * kEach});
  for (const SpooledDelivery& e : back) EXPECT_EQ(e.label, "later") << "a removal was left unwritten";
}

TEST(DeliverySpool, KeepsABodyOnceForAllItsTargets) {
  SpoolDir d;
  const std::string big(950u << 10, 'c');
  std::vector<std::string> urls;
  for (int i = 0; i < 300; ++i) urls.push_back("http://10.0.0.1:18081/w" + std::to_string(i));
  {
    DeliverySpool spool(d.path, d.log.logger);
    spool.open();
    auto id = spool.append(urls, "issue_comment r#1", body(big), nullptr, 1767600000123);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_LT(spool.fileBytes(), big.size() + (64u << 10)) << "one copy of the body, not one per target";
    EXPECT_EQ(spool.liveEntries(), 300u);
    for (int i = 0; i < 299; ++i) {
      if (i != 150) spool.remove(*id, urls[i]);
    }
  }
  std::vector<SpooledDelivery> back = d.reopen();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].urls, (std::vector<std::string>{urls[150], urls[299]}));
  EXPECT_EQ(back[0].acceptedMs, 1767600000123);
  EXPECT_EQ(*back[0].body, big);
  // After a compaction (which writes only the waiting targets), removals
  // still name the right target.
  {
    DeliverySpool spool(d.path, d.log.logger, SpoolLimits{.compactAfterBytes = 1});
    spool.open();
    ASSERT_TRUE(spool.append({"http://x/w"}, "small", body("{}")));
    spool.remove(back[0].id, urls[299]);
  }
  back = d.reopen();
  EXPECT_EQ(shown(back), (std::vector<std::string>{urls[150] + " issue_comment r#1 " + big, "http://x/w small {}"}));
  DeliverySpool spool(d.path, d.log.logger, SpoolLimits{.compactAfterBytes = 1});
  spool.open();
  spool.remove(back[0].id, urls[150]);
  spool.remove(back[1].id, "http://x/w");
  EXPECT_EQ(spool.liveDeliveries(), 0u);
  EXPECT_LT(spool.fileBytes(), 4096u) << "compacted once nothing waits";
}

TEST(DeliverySpool, KeepsTheDeliveriesSeenAcrossRestartsAndCompactions) {
  SpoolDir d;
  const auto now = SeenDeliveries::Clock::now();
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  {
    SeenDeliveries seen;
    DeliverySpool spool(d.path, d.log.logger, SpoolLimits{.compactAfterBytes = 1});
    spool.keepSeen(&seen);
    spool.open();
    // One with targets, one without (only the entry is written).
    ASSERT_EQ(seen.offer("id-1", "key-1", now), SeenDeliveries::Seen::kNew);
    const SeenEntry first{"id-1", "key-1", nowMs};
    auto id = spool.append({"http://a/w"}, "e1", body("{}"), &first, nowMs);
    ASSERT_TRUE(id);
    ASSERT_EQ(seen.offer("id-2", "key-2", now), SeenDeliveries::Seen::kNew);
    const SeenEntry second{"id-2", "key-2", nowMs};
    ASSERT_TRUE(spool.append({}, "e2", body("{}"), &second, nowMs));
    spool.remove(*id, "http://a/w");  // delivered, and the file compacted
    EXPECT_EQ(spool.liveDeliveries(), 0u);
  }
  SeenDeliveries seen;
  seen.restore(d.reopenWhole().seen, now);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen.offer("id-1", "", now), SeenDeliveries::Seen::kSameDelivery);
  EXPECT_EQ(seen.offer("other", "key-2", now), SeenDeliveries::Seen::kSameContent);
  EXPECT_EQ(seen.offer("id-3", "key-3", now), SeenDeliveries::Seen::kNew);
  // A day later they have left the window.
  SeenDeliveries later;
  later.restore(d.reopenWhole().seen, now + kSeenWindow + std::chrono::minutes(1));
  EXPECT_EQ(later.size(), 0u);
}

TEST(DeliverySpool, ReadsTheOneTargetRecordsOfEarlierVersions) {
  SpoolDir d;
  auto le = [](std::string& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto record = [&](const std::string& payload) {
    boost::crc_32_type crc;
    crc.process_bytes(payload.data(), payload.size());
    std::string out;
    le(out, payload.size(), 4);
    le(out, crc.checksum(), 4);
    return out + payload;
  };
  auto entry = [&](uint64_t id, const std::string& url, const std::string& label, const std::string& text) {
    std::string p = "A";
    le(p, id, 8);
    le(p, url.size(), 4);
    p += url;
    le(p, label.size(), 4);
    return record(p + label + text);
  };
  std::string removal = "D";
  le(removal, 1, 8);
  tolva::testing::writeFile(d.path, "tolvasp1" + entry(1, "http://a/w", "one", "{1}") +
                                        entry(2, "http://b/w", "two", "{2}") + record(removal));
  ::chmod(d.path.c_str(), 0600);
  EXPECT_EQ(shown(d.reopen()), std::vector<std::string>{"http://b/w two {2}"});
  DeliverySpool spool(d.path, d.log.logger);
  spool.open();
  auto next = spool.append({"http://c/w"}, "three", body("{3}"));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 3u);
  spool.remove(2, "http://b/w");
  EXPECT_EQ(spool.liveEntries(), 1u);
  EXPECT_EQ(d.log.all(), "");
}

// A full disk and a power cut, on a small file system of the test's own.
TEST(DeliverySpoolOnDevice, FullDiskAndPowerCut) {
  tolva::testing::runOnePassingInPrivateMount("DeliverySpoolOnDeviceInMount.*");
}

TEST(DeliverySpoolOnDeviceInMount, FullDiskAndPowerCut) {
  if (!tolva::testing::insidePrivateMount()) {
    GTEST_SKIP() << "runs only inside the private mount namespace that DeliverySpoolOnDevice.* makes";
  }
  tolva::testing::LoopFileSystem fs;
  ASSERT_TRUE(fs.mounted());
  const std::string path = fs.mountPoint() + "/relay-spool";
  CapturedLog log;
  const std::string text(100u << 10, 'x');
  std::vector<std::string> targets = {"http://a/w", "http://b/w"};
  {
    DeliverySpool spool(path, log.logger);
    spool.open();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(spool.append(targets, "e" + std::to_string(i), body(text)));
    spool.remove(1, "http://a/w");
  }
  // The disk fills up.
  const std::string filler = fs.mountPoint() + "/filler";
  {
    FILE* f = std::fopen(filler.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string chunk(1u << 20, 'f');
    while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size()) {
    }
    std::fclose(f);
    f = std::fopen(filler.c_str(), "a");
    while (f != nullptr && std::fputc('f', f) != EOF && std::fflush(f) == 0) {
    }
    if (f != nullptr) std::fclose(f);
  }
  {
    // It starts all the same, with what it had, and refuses what it cannot keep.
    DeliverySpool spool(path, log.logger);
    SpoolContents back = spool.open();
    EXPECT_EQ(back.deliveries.size(), 5u);
    EXPECT_EQ(back.deliveries[0].urls, std::vector<std::string>{"http://b/w"});
    auto refused = spool.append(targets, "no room", body(text));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("no space left on device"), std::string::npos)
        << refused.error().message();
    // Room again: appends go on.
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    for (int i = 5; i < 8; ++i) ASSERT_TRUE(spool.append(targets, "e" + std::to_string(i), body(text)));
    spool.remove(2, "http://a/w");  // not flushed: may or may not survive
    // The power goes right after the last acknowledgement.
    fs.cutPower();
  }
  fs.remount();
  DeliverySpool spool(path, log.logger);
  SpoolContents back = spool.open();
  std::vector<std::string> labels;
  for (const SpooledDelivery& d : back.deliveries) labels.push_back(d.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7"}));
  EXPECT_EQ(back.deliveries[0].urls, std::vector<std::string>{"http://b/w"});
  EXPECT_EQ(back.deliveries[7].urls, targets);
}

}  // namespace
}  // namespace tolva::relay

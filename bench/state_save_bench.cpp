// In-process cost of one state-file save with a growing queue, without HTTP
// or scheduling noise: the minimum and median of repeated saves.
//
//   re-encode: every queued request encoded again for each save (the cost of
//              a save before requests kept their encoded form)
//   shared:    snapshot of shared fragments under the lock, then one copy
//   write:     temporary file, write, fsync, rename, fsync of the directory
//              (the same for both)
//
//   build/bench/state_save_bench [DIR]   (default /tmp)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "dispatcher/state_file.h"
#include "dispatcher/state_store.h"
#include "support/atomic_file.h"

using namespace tolva::dispatcher;
using namespace std::chrono;

namespace {

QueuedWork request(int i) {
  const std::string n = std::to_string(i);
  return QueuedWork{tolva::events::WakeupEvent{"issue_comment", "owner/name", i, "Benchmark issue " + n, "bench",
                                "/claude please look at issue " + n + " and fix what is wrong there"},
                    "please look at issue " + n + " and fix what is wrong there"};
}

struct Stats {
  double min, median;
};

template <class F>
Stats measure(int rounds, F f) {
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = steady_clock::now();
    f();
    ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms.front(), ms[ms.size() / 2]};
}

}  // namespace

// The file's bytes, joined.
std::string encoded(const StateSnapshot& snapshot) {
  std::string storage, out;
  for (std::string_view piece : snapshotPieces(snapshot, storage)) out += piece;
  return out;
}

int main(int argc, char** argv) {
  const std::string path = std::string(argc > 1 ? argv[1] : "/tmp") + "/state_save_bench.json";
  std::printf("queued  re-encode_min/median_ms  shared_min/median_ms  write_min/median_ms  bytes\n");
  SlotTable table(std::vector<SlotConfig>{{"slot-1", "http://127.0.0.1:1"}});
  int filled = 0;
  for (int mark : {1000, 5000, 10000}) {
    for (; filled < mark; ++filled) {
      QueuedWork q = request(filled + 1);
      auto fragment = encodeQueuedFragment(q);
      appendQueued(table, std::move(q), std::move(fragment));
    }
    std::string bytes;
    Stats reencode = measure(20, [&] {
      PersistedState st;
      st.slots = snapshotOf(table).slots;
      st.queue = queuedWork(table);
      bytes = encoded(snapshotOf(st));
    });
    Stats shared = measure(20, [&] { bytes = encoded(snapshotOf(table)); });
    Stats write = measure(20, [&] { (void)tolva::writeFileAtomically(path, bytes, 0644); });
    std::printf("%6d  %10.2f / %-10.2f  %8.2f / %-8.2f  %7.2f / %-7.2f  %zu\n", mark, reencode.min,
                reencode.median, shared.min, shared.median, write.min, write.median, bytes.size());
  }
  std::remove(path.c_str());
  return 0;
}

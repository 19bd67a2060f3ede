// The state file on disk: whole-file writes in snapshot order, and the one
// read at start.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/state_file.h"
#include "support/atomic_file.h"
#include "support/error.h"
#include "support/logger.h"

namespace tolva::dispatcher {

class StateStore {
 public:
  // An empty path persists nothing. New files get 0644 less the umask.
  StateStore(std::string path, Logger& logger);
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  const std::string& path() const { return path_; }
  bool enabled() const { return !path_.empty(); }

  // Fails when a save could never replace the file: see
  // checkStateFileReplaceable. Checked at start, before serving.
  Status checkReplaceable() const;

  // Removes "<state>.tmp-XXXXXX" files (mkstemp's six letters or digits)
  // that an earlier run left beside the state file when it was killed during
  // a save: only regular files owned by this user, never through a link.
  void removeStaleTemporaries();

  // The saved state. Nothing when there is no file (silently), or when it
  // cannot be read or decoded, or is not a regular file owned by this user
  // and writable by nobody else (each logged as "dispatcher: load: ...").
  // Opening never follows a link and never blocks.
  std::optional<PersistedState> load();

  // Writes the snapshot whole and durably (see writeFileAtomically). Snapshots are numbered (`seq`) in the order
  // they were taken; one older than a snapshot already written is never
  // written. Overlapping saves coalesce: while one write runs, the newest
  // snapshot that arrives waits, older ones waiting beside it are dropped,
  // and every caller returns once a snapshot at least as new as its own has
  // been written (or has failed, logged as "dispatcher: save: ..."): a caller
  // that goes on to acknowledge the change does so only once it is on disk.
  void save(StateSnapshot snapshot);

 private:
  std::string path_;
  Logger& logger_;
  unsigned mode_;

  std::mutex mu_;
  std::condition_variable writeEnded_;
  std::optional<StateSnapshot> pending_;
  bool writing_ = false;
  uint64_t doneSeq_ = 0;  // newest snapshot written (or failed)
};

// Whether `user` can replace the file at `path` by renaming another over it.
// A file that another user owns in a sticky directory (such as /tmp) that is
// not `user`'s cannot be replaced unless `user` is root; the error names the
// file, its owner and the directory. A missing file, or one that is `user`'s,
// passes.
Status checkStateFileReplaceable(const std::string& path, unsigned user);

}  // namespace tolva::dispatcher

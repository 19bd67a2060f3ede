// The service's state on disk: a save copies the table (and the memory of
// the dispatcher's own comments) under the lock and writes it through the
// store; the load at start restores what was saved.
#pragma once

#include <cstdint>
#include <string>

#include "dispatcher/own_comments.h"
#include "dispatcher/shared_table.h"
#include "dispatcher/slot_client.h"
#include "dispatcher/state_store.h"
#include "support/error.h"
#include "support/logger.h"

namespace tolva::dispatcher {

class StateKeeper {
 public:
  // An empty path persists nothing. `ownComments` may be null.
  StateKeeper(std::string stateFile, SharedTable& shared, RememberingCommenter* ownComments,
              SlotClient& slotClient, Logger& logger);

  // Snapshot under the lock, then written by the store. Called without the
  // lock held; returns once the snapshot (or a newer one) is on disk.
  void save();

  // Restores assignments, opened pull requests and the queue from the state
  // file. Called once, before serving. Fails only when the state file can
  // never be replaced (another user's file in a sticky directory): the
  // service must not start and acknowledge work it cannot keep.
  Status load();

 private:
  SharedTable& shared_;
  RememberingCommenter* ownComments_;
  SlotClient& slotClient_;
  Logger& logger_;
  StateStore store_;
  uint64_t snapshotSeq_ = 0;  // guarded by shared_.mu
};

}  // namespace tolva::dispatcher

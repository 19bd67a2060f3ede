/*
 * Turns the shared dispatcher state into numbered snapshots for the store to write, and puts a
 * decoded state file back into the shared table at start. A save collects everything under
 * shared_.mu and leaves the disk write until that lock is released. A load first checks that the
 * file can be replaced, then clears leftover temporaries, reads, and restores the slots before the
 * queue.
 */
#include "dispatcher/state_keeper.h"

#include "dispatcher/state_file.h"
#include "support/quote.h"

namespace tolva::dispatcher {

StateKeeper::StateKeeper(std::string stateFile, SharedTable& shared, RememberingCommenter* ownComments,
                         SlotClient& slotClient, Logger& logger)
    : shared_(shared),
      ownComments_(ownComments),
      slotClient_(slotClient),
      logger_(logger),
      store_(std::move(stateFile), logger) {}

void StateKeeper::save() {
  if (!store_.enabled()) return;
  StateSnapshot snapshot;
  {
    std::lock_guard lock(shared_.mu);
    snapshot = snapshotOf(shared_.table);
    // Taken under the lock too, so that a newer snapshot never lacks a
    // comment that an older one held.
    if (ownComments_) snapshot.ownComments = ownComments_->rememberedFragments();
    snapshot.handled = shared_.handled.fragments();
    snapshot.mark = shared_.markFragment;
    // Numbering under the same lock as the copy makes a higher seq mean later state, which the
    // store relies on when it skips older snapshots.
    snapshot.seq = ++snapshotSeq_;
  }
  store_.save(std::move(snapshot));
}

Status StateKeeper::load() {
  if (Status st = store_.checkReplaceable(); !st) return st;
  store_.removeStaleTemporaries();
  std::optional<PersistedState> state = store_.load();
  if (!state) return ok();
  if (state->ownComments && ownComments_) ownComments_->restore(*state->ownComments);
  SlotTable& table = shared_.table;
  std::unique_lock lock(shared_.mu);
  if (state->handled) shared_.handled.restore(*state->handled, shared_.now());
  if (state->mark) {
    shared_.markFragment = encodeMarkFragment(*state->mark);
    shared_.mark = std::move(state->mark);
  }
  if (state->slots) {
    for (const auto& [name, p] : *state->slots) {
      auto it = table.slots.find(name);
      if (it == table.slots.end()) {
        logger_.print("dispatcher: load: ignoring state for unknown slot {}", quote(name));
        continue;
      }
      // Set before the status check, so a slot that is free or fails its health check still keeps
      // its pull request.
      it->second.openedPr = p.openedPr;
      if (p.status != kStatusBusy) continue;
      // A copy, so that the network check can run without holding the lock.
      SlotConfig config = it->second.config;
      lock.unlock();
      Status st = slotClient_.verifySlotIdentity(config);
      lock.lock();
      if (!st) {
        logger_.print("dispatcher: load: slot {} was busy (issue={}) but healthz failed ({}) "
                      "\u2014 marking free",
                      name, p.assignedIssue, st.error().message());
        continue;
      }
      restoreBusy(table, name, p.assignedRepo, p.assignedIssue, p.assignedAt);
      logger_.print("dispatcher: load: restored slot {} busy (issue={} repo={})", name, p.assignedIssue,
                    p.assignedRepo);
    }
  }
  if (state->queue && !state->queue->empty()) {
    for (QueuedWork& q : *state->queue) {
      // Encoded in its own statement because the next one moves q away.
      auto fragment = encodeQueuedFragment(q);
      appendQueued(table, std::move(q), std::move(fragment));
    }
    logger_.print("dispatcher: load: restored {} queued items", state->queue->size());
  }
  return ok();
}

}  // namespace tolva::dispatcher

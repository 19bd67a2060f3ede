/*
 * Offers a message to slots one at a time, checking each slot's identity before posting to it. The
 * lock is held only to reserve a slot and to settle the outcome, so during the requests the
 * reservation alone keeps other hand-overs off that slot.
 */
#include "dispatcher/slot_hand_over.h"

namespace tolva::dispatcher {

SlotHandOver::SlotHandOver(SharedTable& shared, SlotClient& slotClient, Logger& logger)
    : shared_(shared), slotClient_(slotClient), logger_(logger) {}

std::string SlotHandOver::handToFirstSlot(const std::vector<std::string>& candidates, const std::string& message,
                                          std::string_view label,
                                          const std::function<void(const std::string&)>& take,
                                          std::set<std::string>* tried) {
  for (const std::string& name : candidates) {
    SlotConfig config;
    {
      std::lock_guard lock(shared_.mu);
      if (!reserveSlot(shared_.table, name)) continue;  // taken meanwhile
      // Copied under the lock, because trySlot uses it after the lock is released.
      config = shared_.table.slots.at(name).config;
    }
    if (tried) tried->insert(name);
    const bool taken = trySlot(config, message, label);
    std::lock_guard lock(shared_.mu);
    if (taken) take(name);
    // Runs on failure too, so a slot that refused becomes available again. If `take` already ended
    // the reservation, this erase does nothing.
    releaseSlot(shared_.table, name);
    if (taken) return name;
  }
  return {};
}

bool SlotHandOver::trySlot(const SlotConfig& slot, const std::string& message, std::string_view label) {
  if (Status st = slotClient_.verifySlotIdentity(slot); !st) {
    logger_.print("dispatcher: {} {} identity check failed: {}", label, slot.name, st.error().message());
    return false;
  }
  if (Status st = slotClient_.postToSlot(slot, message); !st) {
    logger_.print("dispatcher: {} {} unreachable: {}", label, slot.name, st.error().message());
    return false;
  }
  return true;
}

}  // namespace tolva::dispatcher

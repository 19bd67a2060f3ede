// A slot client without HTTP: every slot answers as itself and accepts, unless
// told to fail; every call is recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dispatcher/slot_client.h"

namespace tolva::testing {

// May be called from several threads: one mutex guards the call list, the failures and the held
// slots, and one condition variable carries news both ways between a stalled check and the test.
class FakeSlotClient : public dispatcher::SlotClient {
 public:
  struct Call {
    std::string op;  // "identity" or "post"
    std::string slot;
    std::string message;  // post only
    bool operator==(const Call&) const = default;
  };

  // The slot's identity check (or delivery) fails with `text`.
  void failIdentity(const std::string& slot, std::string text) {
    std::lock_guard lock(mu_);
    identityFailures_[slot] = std::move(text);
  }
  void failDelivery(const std::string& slot, std::string text) {
    std::lock_guard lock(mu_);
    deliveryFailures_[slot] = std::move(text);
  }
  // Ends failures but not a hold, which needs release().
  void heal(const std::string& slot) {
    std::lock_guard lock(mu_);
    identityFailures_.erase(slot);
    deliveryFailures_.erase(slot);
  }

  // The slot's identity checks wait (a slot that stalls) until release(),
  // at most 10 s.
  void hold(const std::string& slot) {
    std::lock_guard lock(mu_);
    held_.insert(slot);
  }
  void release(const std::string& slot) {
    std::lock_guard lock(mu_);
    held_.erase(slot);
    // Wakes all waiters, because tests in waitUntilHeld() and stalled checks share the condition
    // variable and a single wake-up could go to the wrong one.
    changed_.notify_all();
  }
  // Whether an identity check of the slot is waiting, within `timeout`.
  bool waitUntilHeld(const std::string& slot, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    // Tests recorded state, so a check that began to wait before this call is seen as well. False
    // means the timeout passed.
    return changed_.wait_for(lock, timeout, [&] { return waiting_.contains(slot); });
  }

  Status verifySlotIdentity(const dispatcher::SlotConfig& slot) override {
    std::unique_lock lock(mu_);
    // Recorded before the wait, so a stalled check already shows in calls().
    calls_.push_back({"identity", slot.name, ""});
    if (held_.contains(slot.name)) {
      waiting_.insert(slot.name);
      changed_.notify_all();
      // Waiting gives up the mutex, so the test can call release() meanwhile. After 10 s the check
      // carries on although the slot is still held.
      changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !held_.contains(slot.name); });
      waiting_.erase(slot.name);
    }
    // Looked up after the wait, so a failure set while the check was stalled still applies to it.
    if (auto it = identityFailures_.find(slot.name); it != identityFailures_.end()) {
      return fail(it->second);
    }
    return ok();
  }
  Status postToSlot(const dispatcher::SlotConfig& slot, const std::string& message) override {
    std::lock_guard lock(mu_);
    // Recorded before the failure is looked up, so messagesTo() includes messages whose delivery
    // failed.
    calls_.push_back({"post", slot.name, message});
    if (auto it = deliveryFailures_.find(slot.name); it != deliveryFailures_.end()) {
      return fail(it->second);
    }
    return ok();
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    // Returns a copy, which stays valid while other threads add calls.
    return calls_;
  }
  std::vector<Call> callsTo(const std::string& slot) const {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (const Call& c : calls_) {
      if (c.slot == slot) out.push_back(c);
    }
    return out;
  }
  std::size_t identityChecks(const std::string& slot) const {
    std::size_t n = 0;
    // callsTo() takes the lock; taking it here as well would deadlock, as the mutex is not
    // recursive. The comparison adds 1 or 0.
    for (const Call& c : callsTo(slot)) n += c.op == "identity";
    return n;
  }
  std::vector<std::string> messagesTo(const std::string& slot) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Call& c : calls_) {
      if (c.op == "post" && c.slot == slot) out.push_back(c.message);
    }
    return out;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::string> held_, waiting_;
  std::map<std::string, std::string> identityFailures_, deliveryFailures_;
  std::vector<Call> calls_;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print calls in failed
// comparisons.
inline void PrintTo(const FakeSlotClient::Call& c, std::ostream* os) {
  *os << "{" << c.op << " " << c.slot << " " << c.message << "}";
}

}  // namespace tolva::testing

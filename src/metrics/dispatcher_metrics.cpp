/*
 * Registers the dispatcher's metrics and lets code elsewhere count through free functions without
 * holding the metrics object. Constructing that object creates the series and publishes its
 * internals in one process-wide atomic pointer; the counting functions load that pointer and do
 * nothing while it is null. Labelled counters are looked up once, at construction, and kept in
 * arrays indexed by enum value, so counting is an array access and an increment. The busy-slot and
 * queue gauges are instead set through the object itself.
 */
#include "metrics/dispatcher_metrics.h"

#include <array>
#include <atomic>
#include <chrono>

#include "events/event_kinds.h"
#include "metrics/registry.h"

namespace tolva::metrics {

struct DispatcherMetrics::Impl {
  explicit Impl(Registry& r)
      : events(r.counters("tolva_events_total", "Events delivered to the dispatcher, by type.")),
        claude(r.counters("tolva_claude_requests_total", "/claude comments, by outcome.")),
        handOvers(r.counters("tolva_queue_handovers_total", "Queued requests handed to a slot.")
                      .Add({})),
        failures(r.counters("tolva_failures_total", "Failures, by kind.")),
        caughtUp(r.counters("tolva_dispatcher_caught_up_total",
                            "Requests handled through the catch-up from Forgejo (not delivered by the relay).")
                     .Add({})),
        slotsBusy(r.gauges("tolva_slots_busy", "Slots working on a request.").Add({})),
        queueLength(r.gauges("tolva_queue_length", "Requests waiting for a free slot.").Add({})),
        dispatchLatency(r.histograms("tolva_dispatch_latency_seconds",
                                     "From the intake of a /claude request to the slot's answer.")
                            .Add({}, latencyBuckets())),
        commentLatency(r.histograms("tolva_forgejo_comment_latency_seconds",
                                    "Time to post one comment to Forgejo, failures included.")
                           .Add({}, latencyBuckets())) {
    // Creating each series up front exports it as 0 before its first event, and the kept pointer
    // spares a label lookup on each count.
    for (const tolva::events::EventKindInfo& k : tolva::events::eventKinds()) {
      byEvent[static_cast<std::size_t>(k.kind)] = &events.Add({{"type", std::string(k.name)}});
    }
    byEvent[kOtherEvents] = &events.Add({{"type", "other"}});
    // The order must follow the Claude enum, whose value countClaude uses as the index: an outcome
    // of value 3 counts as "queued". A new outcome needs a name here and a larger byOutcome.
    static constexpr std::array<const char*, 7> kOutcomes = {
        "assigned", "follow_up", "pr_follow_up", "queued", "stopped", "ignored", "refused"};
    for (std::size_t i = 0; i < kOutcomes.size(); ++i) byOutcome[i] = &claude.Add({{"outcome", kOutcomes[i]}});
    // Same rule as for the outcomes: the position is the value of the Failure enum, and byFailure
    // has the same length.
    static constexpr std::array<const char*, 4> kKinds = {"slot_unreachable", "identity_mismatch",
                                                          "forgejo_comment_failed", "save_failed"};
    for (std::size_t i = 0; i < kKinds.size(); ++i) byFailure[i] = &failures.Add({{"kind", kKinds[i]}});
  }

  // One series per known kind; every other type counts as "other", so a
  // sender cannot add labels.
  static constexpr std::size_t kOtherEvents = static_cast<std::size_t>(tolva::events::EventKind::kUnknown);
  // The result is within byEvent for any text: "action_run" gives 6, while an unlisted name such
  // as "ping" gives kUnknown, 10, the slot for "other".
  static std::size_t eventIndex(std::string_view type) { return static_cast<std::size_t>(tolva::events::kindOf(type)); }

  prometheus::Family<prometheus::Counter>& events;
  prometheus::Family<prometheus::Counter>& claude;
  prometheus::Counter& handOvers;
  prometheus::Family<prometheus::Counter>& failures;
  prometheus::Counter& caughtUp;
  prometheus::Gauge& slotsBusy;
  prometheus::Gauge& queueLength;
  prometheus::Histogram& dispatchLatency;
  prometheus::Histogram& commentLatency;
  // Eleven entries: 0 to 9 for the known kinds and 10 for the rest. The constructor fills each of
  // them, so the counting functions need no null check.
  std::array<prometheus::Counter*, kOtherEvents + 1> byEvent{};
  std::array<prometheus::Counter*, 7> byOutcome{};
  std::array<prometheus::Counter*, 4> byFailure{};
};

namespace {

// Points to the internals of the most recently built DispatcherMetrics but does not own them.
std::atomic<DispatcherMetrics::Impl*> live{nullptr};

}  // namespace

DispatcherMetrics::DispatcherMetrics(Registry& registry) : impl_(std::make_unique<Impl>(registry)) {
  // Published only after Impl is complete. The release store pairs with the acquire loads below,
  // so a thread that sees the pointer also sees the filled arrays.
  live.store(impl_.get(), std::memory_order_release);
}

DispatcherMetrics::~DispatcherMetrics() {
  Impl* mine = impl_.get();
  // Clears the pointer only if it is still this object's, so a later instance stays published. It
  // runs before impl_ frees the internals, and works on a local copy because a failed exchange
  // overwrites its first argument.
  live.compare_exchange_strong(mine, nullptr, std::memory_order_acq_rel);
}

// Sets a level rather than adding to it, so the caller passes the current total. This goes to the
// object's own series even if another instance is the published one.
void DispatcherMetrics::setSlotsBusy(std::size_t n) { impl_->slotsBusy.Set(static_cast<double>(n)); }
void DispatcherMetrics::setQueueLength(std::size_t n) { impl_->queueLength.Set(static_cast<double>(n)); }

void countEvent(std::string_view type) {
  if (auto* m = live.load(std::memory_order_acquire)) m->byEvent[DispatcherMetrics::Impl::eventIndex(type)]->Increment();
}

void countClaude(Claude outcome) {
  if (auto* m = live.load(std::memory_order_acquire)) m->byOutcome[static_cast<std::size_t>(outcome)]->Increment();
}

void countHandOver() {
  if (auto* m = live.load(std::memory_order_acquire)) m->handOvers.Increment();
}

void countCaughtUp() {
  if (auto* m = live.load(std::memory_order_acquire)) m->caughtUp.Increment();
}

void countFailure(Failure kind) {
  if (auto* m = live.load(std::memory_order_acquire)) m->byFailure[static_cast<std::size_t>(kind)]->Increment();
}

void observeDispatchSeconds(double seconds) {
  if (auto* m = live.load(std::memory_order_acquire)) m->dispatchLatency.Observe(seconds);
}

void observeCommentSeconds(double seconds) {
  if (auto* m = live.load(std::memory_order_acquire)) m->commentLatency.Observe(seconds);
}

namespace {

// The steady clock does not jump when the wall clock is set, so a measured span cannot become
// negative. Its values mean something only as differences.
int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Stopwatch::Stopwatch() : startNs_(steadyNs()) {}

// Reading does not stop or restart the watch; later calls measure from the same start. The
// subtraction is done in integers before the conversion, which keeps small spans exact: 1500000000
// ns gives 1.5.
double Stopwatch::seconds() const { return static_cast<double>(steadyNs() - startNs_) / 1e9; }

}  // namespace tolva::metrics

#include "dispatcher/dispatcher.h"

#include <sys/stat.h>

#include <thread>

#include "support/json_writer.h"

namespace tolva::dispatcher {
namespace {

// The process's file-creation mask, read once. umask() can only be read by
// setting it, so this is done a single time, at the first dispatcher's
// construction (before the service has threads that create files).
mode_t processUmask() {
  static const mode_t mask = [] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  return mask;
}

}  // namespace

Dispatcher::Dispatcher(DispatcherConfig config, ForgejoCommenter& commenter, HttpClient& client,
                       Logger& logger, std::function<TimePoint()> now)
    : config_(std::move(config)),
      commenter_(commenter),
      client_(client),
      logger_(logger),
      now_(std::move(now)) {
  fileMode_ = 0644 & ~processUmask();
  for (const SlotConfig& c : config_.slots) {
    slotState s;
    s.Config = c;
    slots[c.Name] = std::move(s);  // a later value with the same name wins
  }
}

Dispatcher::~Dispatcher() { waitForBackgroundTasks(); }

std::map<std::string, slotState> Dispatcher::slotsSnapshot() const {
  std::lock_guard lock(mu);
  return slots;
}

std::vector<queuedWork> Dispatcher::queueSnapshot() const {
  std::lock_guard lock(mu);
  std::vector<queuedWork> out;
  out.reserve(queue.size());
  for (const queueEntry& q : queue) out.push_back(q.work);
  return out;
}

bool Dispatcher::handOverInProgress(const std::string& repo, int64_t issue) const {
  for (const queueEntry& q : queue) {
    if (q.handingOver && q.work.Evt.Repo == repo && q.work.Evt.Issue == issue) return true;
  }
  return false;
}

void Dispatcher::removeQueuedRequest(const std::string& repo, int64_t issue) {
  for (auto it = queue.begin(); it != queue.end();) {
    if (!it->handingOver && it->work.Evt.Repo == repo && it->work.Evt.Issue == issue) {
      it = queue.erase(it);
    } else {
      ++it;
    }
  }
}

bool Dispatcher::slotAvailable(const std::string& name, const slotState& s) const {
  return s.Status == kStatusFree && reservedSlots_.count(name) == 0;
}

void Dispatcher::assignSlot(slotState& s, const wakeupEvent& e) {
  s.Status = kStatusBusy;
  s.AssignedIssue = e.Issue;
  s.AssignedRepo = e.Repo;
  s.AssignedAt = now_();
}

void Dispatcher::startQueueDrain() {
  startBackground([this] { tryDrainQueue(); });
}

void Dispatcher::startBackground(std::function<void()> task) {
  {
    std::lock_guard lock(tasksMu_);
    ++runningTasks_;
  }
  std::thread([this, task = std::move(task)] {
    task();
    std::lock_guard lock(tasksMu_);
    if (--runningTasks_ == 0) tasksIdle_.notify_all();
  }).detach();
}

void Dispatcher::waitForBackgroundTasks() {
  std::unique_lock lock(tasksMu_);
  tasksIdle_.wait(lock, [this] { return runningTasks_ == 0; });
}

void writeQueuedWork(JsonWriter& w, const queuedWork& q) {
  w.beginObject();
  w.key("evt");
  writeWakeupEvent(w, q.Evt);
  w.key("intent").string(q.Intent);
  w.endObject();
}

}  // namespace tolva::dispatcher

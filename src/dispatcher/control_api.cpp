// The control API: /slots and /queue show the live state, /broadcast fans a
// message out to every slot.
#include "dispatcher/control_api.h"
#include "dispatcher/messages.h"
#include "dispatcher/state_file.h"

#include <fmt/format.h>

#include "dispatcher/route_limits.h"
#include "support/json_reader.h"
#include "support/json_writer.h"

namespace tolva::dispatcher {

std::string slotsReply(const std::map<std::string, SlotState>& slots, size_t queueLength) {
  JsonWriter w;
  w.beginObject();
  w.key("queue_length").integer(static_cast<int64_t>(queueLength));
  w.key("slots").beginObject();
  for (const auto& [name, s] : slots) {
    w.key(name).beginObject();
    w.key("Config").beginObject();
    w.key("Name").string(s.config.name);
    w.key("URL").string(s.config.url);
    w.endObject();
    writeSlotMembers(w, persistedSlotOf(s));
    w.endObject();
  }
  w.endObject();
  w.endObject();
  return w.take();
}

std::string queueReply(const std::vector<QueuedWork>& queue) {
  JsonWriter w;
  w.beginArray();
  for (const QueuedWork& q : queue) {
    writeQueuedWork(w, q);
  }
  w.endArray();
  return w.take();
}

ServerResponse Dispatcher::handleSlots(ServerRequest&) {
  std::map<std::string, SlotState> copy;
  size_t queueLength = 0;
  {
    std::lock_guard lock(mu_);
    copy = table_.slots;
    queueLength = table_.queue.size();
  }
  return ServerResponse::json(slotsReply(copy, queueLength));
}

ServerResponse Dispatcher::handleCatchUp(ServerRequest&) {
  if (!showCaughtUp_) return ServerResponse::error(404, "no catch-up from Forgejo (--catch-up-window 0)");
  const std::optional<CatchUpMark> mark = catchUpMark();
  JsonWriter w;
  w.beginObject();
  w.key("caught_up").integer(caughtUp_.load());
  if (mark) w.key("mark").time(mark->time);
  w.endObject();
  return ServerResponse::json(w.take());
}

ServerResponse Dispatcher::handleQueue(ServerRequest&) {
  return ServerResponse::json(queueReply(queueSnapshot()));
}

ServerResponse Dispatcher::handleBroadcast(ServerRequest& req) {
  Result<std::string> body = req.readBody(kMessageBodyLimit);
  if (!body) return ServerResponse::error(400, "failed to read body");
  Result<std::string> message = broadcastMessage(*body);
  if (!message) return ServerResponse::error(400, "invalid JSON");
  std::vector<SlotConfig> targets;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, s] : table_.slots) targets.push_back(s.config);
  }
  int64_t sent = 0, failed = 0;
  for (const SlotConfig& slot : targets) {
    if (Status st = slotClient_.postToSlot(slot, *message); st) {
      ++sent;
    } else {
      logger_.print("dispatcher: broadcast to slot {} failed: {}", slot.name, st.error().message());
      ++failed;
    }
  }
  logger_.print("dispatcher: broadcast sent={} failed={}", sent, failed);
  JsonWriter w;
  w.beginObject().key("failed").integer(failed).key("sent").integer(sent).endObject();
  return ServerResponse::json(w.take());
}

}  // namespace tolva::dispatcher

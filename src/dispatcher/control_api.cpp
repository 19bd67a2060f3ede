/*
 * Answers the operator's HTTP requests from the live slot table and passes broadcasts on to the
 * slots. Each handler copies what it needs while it holds the shared lock and lets go of it before
 * it builds JSON or calls a slot. A slow slot or a long reply therefore does not hold up the
 * dispatching that needs the same lock.
 */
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
    // Writes into the slot object that is still open, so these members stand beside "Config" and
    // not inside it.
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

ControlApi::ControlApi(SharedTable& shared, SlotClient& slotClient, Logger& logger)
    : shared_(shared), slotClient_(slotClient), logger_(logger) {}

std::map<std::string, SlotState> ControlApi::slotsSnapshot() const {
  std::lock_guard lock(shared_.mu);
  return shared_.table.slots;
}

std::vector<QueuedWork> ControlApi::queueSnapshot() const {
  std::lock_guard lock(shared_.mu);
  return queuedWork(shared_.table);
}

ServerResponse ControlApi::handleSlots(ServerRequest&) {
  std::map<std::string, SlotState> copy;
  size_t queueLength = 0;
  {
    // Slots and queue length are read under one lock, so the reply shows both as of the same
    // moment.
    std::lock_guard lock(shared_.mu);
    copy = shared_.table.slots;
    queueLength = shared_.table.queue.size();
  }
  return ServerResponse::json(slotsReply(copy, queueLength));
}

ServerResponse ControlApi::handleQueue(ServerRequest&) {
  return ServerResponse::json(queueReply(queueSnapshot()));
}

ServerResponse ControlApi::handleBroadcast(ServerRequest& req) {
  Result<std::string> body = req.readBody(kMessageBodyLimit);
  if (!body) return ServerResponse::error(400, "failed to read body");
  Result<std::string> message = broadcastMessage(*body);
  if (!message) return ServerResponse::error(400, "invalid JSON");
  std::vector<SlotConfig> targets;
  {
    std::lock_guard lock(shared_.mu);
    // Busy and free slots alike are targets, in name order because the table is a map keyed by
    // name.
    for (const auto& [name, s] : shared_.table.slots) targets.push_back(s.config);
  }
  int64_t sent = 0, failed = 0;
  for (const SlotConfig& slot : targets) {
    // Slots are called one after the other, and a failure is logged and counted without ending the
    // loop. With three slots of which one refuses, the reply has sent 2 and failed 1.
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

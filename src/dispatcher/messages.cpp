#include "dispatcher/messages.h"

#include <fmt/format.h>

#include "support/json_reader.h"
#include "support/json_writer.h"

namespace tolva::dispatcher {

std::string dispatchMessage(const events::WakeupEvent& e, const std::string& intent, const std::string& selfUrl) {
  JsonWriter w;
  w.beginObject();
  w.key("dispatcher_url").string(selfUrl);
  w.key("event").string("dispatch");
  // What the agent will read: nothing in it may steer its terminal.
  w.key("intent").untrustedString(intent);
  w.key("issue").integer(e.issue);
  w.key("repo").string(e.repo);
  w.key("title").untrustedString(e.title);
  w.key("user").untrustedString(e.user);
  w.endObject();
  return w.take();
}

std::string stopMessage(const std::string& repo, int64_t issue) {
  JsonWriter w;
  w.beginObject();
  w.key("event").string("stop");
  w.key("issue").integer(issue);
  w.key("repo").string(repo);
  w.endObject();
  return w.take();
}

Result<std::string> broadcastMessage(std::string_view body) {
  Result<nlohmann::json> v = parseJson(body);
  if (!v) return fail(v.error());
  // A body of JSON null carries no object at all; it is taken as an empty
  // object, so the slots receive {"event":"broadcast"} and the caller gets an
  // ordinary reply.
  nlohmann::json msg = v->is_null() ? nlohmann::json::object() : std::move(*v);
  if (!msg.is_object()) return fail("not a JSON object");
  if (!msg.contains("event")) msg["event"] = "broadcast";
  JsonWriter w;
  w.value(msg);
  return w.take();
}

std::string pickedUpAck(const std::string& slot, const std::string& intent) {
  return fmt::format("Picked up by **{}** \u2014 I'll get started on: {}", slot, intent);
}

std::string followUpAck(const std::string& slot, const std::string& intent) {
  return fmt::format("**{}** received your follow-up: {}", slot, intent);
}

std::string queueUpdateAck(const std::string& intent) {
  return fmt::format("Your request is already queued \u2014 updated the intent to: {}", intent);
}

}  // namespace tolva::dispatcher

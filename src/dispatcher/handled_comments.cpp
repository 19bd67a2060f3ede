#include "dispatcher/handled_comments.h"

#include <fmt/format.h>

#include "support/json_writer.h"

namespace tolva::dispatcher {

bool HandledComments::begin(int64_t id) {
  if (ids_.contains(id) || inProgress_.contains(id)) return false;
  inProgress_.insert(id);
  return true;
}

void HandledComments::record(int64_t id, TimePoint now) {
  if (!ids_.contains(id)) add(HandledComment{id, now});
  prune(now);
}

void HandledComments::end(int64_t id) { inProgress_.erase(id); }

void HandledComments::restore(const std::vector<HandledComment>& entries, TimePoint now) {
  for (const HandledComment& c : entries) {
    if (c.id == 0 || ids_.contains(c.id)) continue;
    add(c);
  }
  prune(now);
}

std::vector<std::shared_ptr<const std::string>> HandledComments::fragments() const {
  std::vector<std::shared_ptr<const std::string>> out;
  out.reserve(order_.size());
  for (const Entry& e : order_) out.push_back(e.fragment);
  return out;
}

void HandledComments::add(HandledComment c) {
  ids_.insert(c.id);
  auto fragment = encodeHandledFragment(c);
  order_.push_back({c, std::move(fragment)});
}

void HandledComments::prune(TimePoint now) {
  const auto keep = static_cast<long double>(limits_.keep.count());
  // Entries are kept in the order they were handled; one restored from a
  // file written with a clock that has since gone back is dropped by count
  // only.
  while (!order_.empty() &&
         (order_.size() > limits_.maxEntries || secondsBetween(order_.front().comment.at, now) > keep)) {
    ids_.erase(order_.front().comment.id);
    order_.pop_front();
  }
}

std::shared_ptr<const std::string> encodeHandledFragment(const HandledComment& c) {
  // Whole seconds in UTC: the time only decides when the entry goes.
  const TimePoint at(c.at.unixSeconds(), 0, 0);
  return std::make_shared<const std::string>(
      fmt::format("{{\"id\": {}, \"at\": {}}}", c.id, jsonString(at.rfc3339())));
}

std::string encodeMarkFragment(const CatchUpMark& mark) {
  JsonWriter w(2);
  w.beginObject();
  w.key("repo").string(mark.repo);
  w.key("time").time(mark.time);
  w.key("ids").beginArray();
  for (int64_t id : mark.ids) w.integer(id);
  w.endArray();
  w.endObject();
  const std::string flat = w.take();
  // A member of the top-level object: continued lines one level deeper.
  std::string out;
  out.reserve(flat.size() + flat.size() / 8);
  for (char c : flat) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

}  // namespace tolva::dispatcher

/*
 * Queues message bodies within a count and a byte limit, under one mutex, and renders a taken
 * batch as a JSON array.
 */
#include "agent/pending_messages.h"

#include "support/json_writer.h"

namespace tolva::agent {

std::size_t PendingMessages::append(std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t dropped = 0;
  // With maxBytes 10 and bodies of 4 and 5 bytes held, a 3-byte body drops only the first: 9 + 3
  // exceeds 10, 5 + 3 does not.
  while (!bodies_.empty() && (bodies_.size() + 1 > limits_.maxMessages ||
                              bytes_ + body.size() > limits_.maxBytes)) {
    bytes_ -= bodies_.front().size();
    bodies_.pop_front();
    ++dropped;
  }
  bytes_ += body.size();
  bodies_.push_back(std::move(body));
  return dropped;
}

std::vector<std::string> PendingMessages::takeAll() {
  std::deque<std::string> taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    taken.swap(bodies_);
    // Reset under the same lock as the swap, so the byte total always matches the queue.
    bytes_ = 0;
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

std::string pendingListJson(const std::vector<std::string>& bodies) {
  std::string out = "[";
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    if (i > 0) out += ',';
    Result<std::string> compact = compactJson(bodies[i]);
    out += compact ? *compact : jsonString(bodies[i]);
  }
  out += ']';
  return out;
}

}  // namespace tolva::agent

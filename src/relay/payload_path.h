// Reading Forgejo's webhook payloads by path, for the translation and the
// content keys alike.
#pragma once

#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolva::relay {

// The member at `path` (object keys), or nullptr when a step is missing or
// not an object. Payload fields of an unexpected type read as absent: the
// relay passes on what it can recognise and never fails a delivery over a
// field it does not need.
inline const nlohmann::json* payloadAt(const nlohmann::json& v, std::initializer_list<std::string_view> path) {
  const nlohmann::json* cur = &v;
  for (std::string_view key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

}  // namespace tolva::relay

// Reading Forgejo's JSON records under the program's reading rules: a missing
// key leaves its field empty, a value of the wrong type fails the decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/json_reader.h"

namespace tolva {

// The "total_count" of a listing, when the server gave one.
inline std::optional<int64_t> listingTotal(const nlohmann::json& doc) {
  if (!doc.is_object()) return std::nullopt;
  const nlohmann::json* total = findKey(doc, "total_count");
  if (total == nullptr || !total->is_number_integer()) return std::nullopt;
  return total->get<int64_t>();
}

// Whether a paged listing has no more after a page of `got` entries (of
// `asked`), `seen` entries read so far with it. The server may cap a page
// below what was asked (its MAX_RESPONSE_ITEMS), so a short page is the last
// only when "total_count" (`total`) says nothing remains, or is absent.
inline bool listingEnded(int64_t seen, std::optional<int64_t> total, std::size_t got,
                         std::size_t asked) {
  return got == 0 || (total ? seen >= *total : got < asked);
}

// Fails unless `v` is an object; the error names the record type as
// "main.<type>".
inline Status requireRecord(const nlohmann::json& v, std::string_view type) {
  if (v.is_object()) return ok();
  return fail(valueTypeError(jsonKind(v), "main." + std::string(type)));
}

// Stores a field read with the json_reader getters, or passes its error on.
template <class T>
Status readField(Result<T> got, T& field) {
  if (!got) return fail(got.error());
  field = std::move(*got);
  return ok();
}

// Decodes a JSON array element by element (null gives an empty list; a null
// element a zero record). Any other kind fails, naming the list type as
// "[]<type>".
template <class T, class F>
Result<std::vector<T>> decodeList(const nlohmann::json& v, std::string_view type, F decodeOne) {
  std::vector<T> out;
  if (v.is_null()) return out;
  if (!v.is_array()) {
    return fail(valueTypeError(jsonKind(v), "[]" + std::string(type)));
  }
  out.reserve(v.size());
  for (const auto& item : v) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    Result<T> one = decodeOne(item);
    if (!one) return fail(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

// The list under "workflow_runs" of a run or task listing (absent or null: empty).
template <class T, class F>
Result<std::vector<T>> decodeListing(const nlohmann::json& doc, std::string_view type,
                                     F decodeOne) {
  if (doc.is_null()) return std::vector<T>{};
  if (!doc.is_object()) {
    return fail(valueTypeError(jsonKind(doc), "listing"));
  }
  const nlohmann::json* list = findKey(doc, "workflow_runs");
  if (list == nullptr) return std::vector<T>{};
  return decodeList<T>(*list, type, decodeOne);
}

}  // namespace tolva

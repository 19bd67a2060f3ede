// The small Forgejo client shared by the CI commands: one per command run,
// holding the host, repository, token and HTTP client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/forgejo_api.h"
#include "support/error.h"
#include "support/http_client.h"
#include "support/json_reader.h"

namespace tolva::ci {

// "HTTP %d: %s" with the status and the body exactly as received.
Error httpStatusError(const HttpResponse& response);

// The CI commands' requests: JSON accepted; 400 and up fail with httpStatusError.
inline constexpr ForgejoConventions kCiConventions{
    .acceptJson = true, .contentTypeFirst = false, .firstFailingStatus = 400, .statusError = &httpStatusError};

struct ForgejoClient {
  std::string host;   // host name without scheme; a port may follow
  std::string repo;   // owner/name, inserted into paths unescaped
  std::string token;  // API token
  HttpClient* client = nullptr;

  // The API on https://<host> with the CI conventions.
  ForgejoApi api() const;

  // "https://<host>/api/v1/<path>" (one leading "/" of path dropped).
  std::string url(std::string_view path) const;

  // GETs the path (with its query). A status below 400 yields the first JSON
  // value of the body (the decoder's error when there is none); any other
  // status gives "HTTP %d: %s" with the whole body. Transport errors pass
  // through unchanged.
  Result<nlohmann::json> get(std::string_view path) const;
  // The same, except that a 404 gives nullopt (and its "HTTP 404: ..." error
  // in *notFound when given): the server has no such endpoint (an older
  // release) or no such thing.
  Result<std::optional<nlohmann::json>> getUnlessMissing(std::string_view path,
                                                         Error* notFound = nullptr) const;
};

// The "total_count" of a listing, when the server gave one.
std::optional<int64_t> listingTotal(const nlohmann::json& doc);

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
Status requireRecord(const nlohmann::json& v, std::string_view type);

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

}  // namespace tolva::ci

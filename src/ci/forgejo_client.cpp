/*
 * Sends the CI commands' GET requests and turns the answers into JSON or errors. Each request
 * builds a fresh ForgejoApi from the struct's current fields, and a path may come with or without
 * a leading slash. The free functions check decoded documents and word the status errors.
 */
#include "ci/forgejo_client.h"

#include <fmt/format.h>

#include "clients/forgejo_api.h"
#include "support/json_reader.h"

namespace tolva::ci {

ForgejoApi ForgejoClient::api() const {
  return ForgejoApi::forHost(host, token, client, kCiConventions);
}

std::string ForgejoClient::url(std::string_view path) const {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return api().url(path);
}

Result<nlohmann::json> ForgejoClient::get(std::string_view path) const {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto resp = api().send({"GET", std::string(path)});
  if (!resp) return fail(resp.error());
  return parseFirstJsonValue(resp->body);
}

// Sends through the HttpClient itself rather than ForgejoApi::send, so that a 404 can be told
// apart first; the check for other failing statuses is therefore made here. A body of JSON null
// gives an optional holding null, not nullopt.
Result<std::optional<nlohmann::json>> ForgejoClient::getUnlessMissing(
    std::string_view path, Error* notFound) const {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const ForgejoApi forge = api();
  auto resp = client->send(forge.request({"GET", std::string(path)}));
  if (!resp) return fail(resp.error());
  if (resp->status == 404) {
    if (notFound != nullptr) *notFound = httpStatusError(*resp);
    return std::optional<nlohmann::json>();
  }
  if (resp->status >= kCiConventions.firstFailingStatus) return fail(httpStatusError(*resp));
  auto doc = parseFirstJsonValue(resp->body);
  if (!doc) return fail(doc.error());
  return std::optional<nlohmann::json>(std::move(*doc));
}

// A total_count that is not an integer, such as "12" or 12.0, counts as absent; listingEnded then
// goes by the page's length.
std::optional<int64_t> listingTotal(const nlohmann::json& doc) {
  if (!doc.is_object()) return std::nullopt;
  const nlohmann::json* total = findKey(doc, "total_count");
  if (total == nullptr || !total->is_number_integer()) return std::nullopt;
  return total->get<int64_t>();
}

Error httpStatusError(const HttpResponse& response) {
  return Error(fmt::format("HTTP {}: {}", response.status, response.body));
}

Status requireRecord(const nlohmann::json& v, std::string_view type) {
  if (v.is_object()) return ok();
  return fail(valueTypeError(jsonKind(v), "main." + std::string(type)));
}

}  // namespace tolva::ci

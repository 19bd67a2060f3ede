#include "ci/forgejo_client.h"

#include <fmt/format.h>

#include "forge/forgejo_request.h"
#include "support/json_reader.h"

namespace tolva::ci {

forge::ForgejoApi ForgejoClient::api() const {
  return forge::ForgejoApi::forHost(host, token, client, kCiConventions);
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

Error httpStatusError(const HttpResponse& response) {
  return Error(fmt::format("HTTP {}: {}", response.status, response.body));
}

Status requireRecord(const nlohmann::json& v, std::string_view type) {
  if (v.is_object()) return ok();
  return fail(valueTypeError(jsonKind(v), "main." + std::string(type)));
}

}  // namespace tolva::ci

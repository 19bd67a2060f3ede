#include "ci/forgejo_client.h"

#include <fmt/format.h>

#include "forge/forgejo_request.h"
#include "support/json_reader.h"

namespace tolva::ci {

std::string forgejoClient::url(std::string_view path) const {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return forge::forgejoURL(host, std::string(path));
}

Result<nlohmann::json> forgejoClient::get(std::string_view path) const {
  auto resp = client->send(forge::newGetRequest(url(path), token));
  if (!resp) return fail(resp.error());
  if (resp->status >= 400) return fail(httpStatusError(*resp));
  return parseFirstJsonValue(resp->body);
}

Error httpStatusError(const HttpResponse& response) {
  return Error(fmt::format("HTTP {}: {}", response.status, response.body));
}

}  // namespace tolva::ci

namespace tolva::ci {

Status requireRecord(const nlohmann::json& v, std::string_view type) {
  if (v.is_object()) return ok();
  return fail(valueTypeError(jsonKind(v), "main." + std::string(type)));
}

}  // namespace tolva::ci

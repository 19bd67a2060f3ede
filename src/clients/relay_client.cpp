#include "clients/relay_client.h"

#include <fmt/format.h>

#include "support/json_writer.h"

namespace tolva {

std::string agentRegistrationJson(const AgentRegistration& registration) {
  JsonWriter w;
  w.beginObject();
  w.key("repo").string(registration.repo);
  w.integerMemberOmitEmpty("issue", registration.issue);
  w.stringMemberOmitEmpty("branch", registration.branch);
  w.key("url").string(registration.url);
  w.endObject();
  return w.take();
}

Status relayCall(HttpClient& http, const std::string& method, const std::string& endpoint,
                 const AgentRegistration& registration, std::optional<std::chrono::milliseconds> timeout) {
  HttpRequest request;
  request.method = method;
  request.url = endpoint;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = agentRegistrationJson(registration);
  request.timeout = timeout;
  // A success is decided by the status alone; only an error reply is read.
  request.skipBodyBelow = 300;
  request.maxReplyBytes = kServiceReplyBytes;
  Result<HttpResponse> response = http.send(request);
  if (!response) return fail(response.error());
  if (response->status < 300) return ok();
  return fail(fmt::format("relay returned HTTP {}: {}", response->status, response->body));
}

}  // namespace tolva

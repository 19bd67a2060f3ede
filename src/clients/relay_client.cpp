/*
 * Encodes a registration as JSON and hands it to postJson, reducing the reply to success or an
 * error.
 */
#include "clients/relay_client.h"

#include "clients/json_post.h"
#include "support/json_writer.h"

namespace tolva {

std::string agentRegistrationJson(const AgentRegistration& registration) {
  JsonWriter w;
  w.beginObject();
  w.key("repo").string(registration.repo);
  w.integerMemberOmitEmpty("issue", registration.issue);
  w.stringMemberOmitEmpty("branch", registration.branch);
  w.key("url").string(registration.url);
  w.stringMemberOmitEmpty("key", registration.key);
  w.stringMemberOmitEmpty("token", registration.token);
  w.endObject();
  return w.take();
}

Status relayCall(HttpClient& http, const std::string& method, const std::string& endpoint,
                 const AgentRegistration& registration, std::optional<std::chrono::milliseconds> timeout) {
  // readReply stays false, so a status below 300 succeeds whatever its body says. No signingKey is
  // set, so the request goes out unsigned and postJson's second send after a 401 cannot happen.
  Result<HttpResponse> response = postJson(
      http, {.who = "relay", .method = method, .url = endpoint,
             .body = agentRegistrationJson(registration), .timeout = timeout});
  if (!response) return fail(response.error());
  return ok();
}

}  // namespace tolva

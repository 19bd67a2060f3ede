#include "dispatcher/token_login.h"

#include "support/json_reader.h"
#include "support/quote.h"

namespace tolva::dispatcher {
namespace {

Result<std::string> lookUpLogin(const ForgejoApi& api) {
  ForgejoCall call{"GET", "user"};
  call.timeout = kForgeLookupTimeout;
  Result<HttpResponse> response = api.send(call);
  if (!response) return fail(response.error());
  Result<nlohmann::json> body = parseJson(response->body);
  if (!body) return fail(Error::wrap("reading the reply", body.error()));
  if (!body->is_object()) return fail("reading the reply: not a JSON object");
  Result<std::string> login = getString(*body, "login");
  if (!login) return fail(Error::wrap("reading the reply", login.error()));
  if (login->empty()) return fail("the reply names no login");
  return *login;
}

}  // namespace

ForgejoTokenLogin::ForgejoTokenLogin(const ForgejoApi& api, Logger& logger, Clock clock,
                                     std::chrono::seconds retryAfter)
    : api_(api), logger_(logger), clock_(std::move(clock)), retryAfter_(retryAfter) {}

std::optional<std::string> ForgejoTokenLogin::login() {
  std::lock_guard lock(mu_);
  if (login_) return login_;
  if (failedAt_ && clock_() - *failedAt_ < retryAfter_) return std::nullopt;
  Result<std::string> login = lookUpLogin(api_);
  if (!login) {
    failedAt_ = clock_();
    logger_.printf("dispatcher: could not learn the token's login: {}", login.error().message());
    return std::nullopt;
  }
  failedAt_.reset();
  login_ = *login;
  logger_.printf("dispatcher: the token's login is {}", quoteCut(*login_));
  return login_;
}

}  // namespace tolva::dispatcher

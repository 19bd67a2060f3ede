// The door check of the local services against web pages: a page that the
// developer opens can send requests to a loopback port, and DNS rebinding can
// make the browser read the answers under the page's own host name. Requests
// that a browser sends for a page of another origin, and requests under a host
// name the operator did not name, are refused before their body is read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http/request.h"
#include "support/http/route.h"
#include "support/http/server.h"

namespace tolva {

class BrowserGuard {
 public:
  // `allowedHosts`: the host names (--allow-host) that Host may name besides
  // IP literals and localhost; compared without regard to ASCII case.
  explicit BrowserGuard(std::vector<std::string> allowedHosts = {});

  // Checks --allow-host values: a host name (letters, digits, "-", ".", "_"),
  // without port or scheme. Error: invalid --allow-host "<value>": expected a
  // host name such as dispatcher.lan
  static Status checkHostFlag(std::string_view value);

  // Why the request is refused, or nothing when it may go on:
  // - Host, when sent, must be an IPv4 literal, a bracketed IPv6 literal,
  //   "localhost" or an allowed name, each with an optional port;
  // - Origin, when sent, must be "http://" followed by the Host value (the
  //   service's own origin), so that no page of another origin gets in;
  // - Sec-Fetch-Site, when sent, must be "same-origin" or "none";
  // - a POST to a route that takes POST must carry Content-Type
  //   application/json (parameters such as charset allowed): a page can send
  //   text/plain, form data or no type without asking first, never JSON.
  std::optional<std::string> refusal(const ServerRequest& request, const Route& route) const;

  // The headers the check reads, each absent or its value.
  struct Headers {
    std::optional<std::string> host, origin, fetchSite, contentType;
  };
  // The same on the headers themselves; `takesPost` says whether the route
  // takes POST.
  std::optional<std::string> refusal(std::string_view method, bool takesPost, const Headers& headers) const;

  // The check for HttpServer::guardDoor, holding a copy of this guard.
  HttpServer::DoorCheck doorCheck() const;

 private:
  bool hostAllowed(std::string_view host) const;
  std::vector<std::string> allowedHosts_;
};

// Whether a Host header value names an IP literal ("127.0.0.1",
// "[::1]:8080"), with its port when present.
bool isIpLiteralHost(std::string_view host);

}  // namespace tolva

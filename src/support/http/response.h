// A handler's reply, and how it goes on the wire.
#pragma once

#include <string>
#include <string_view>

#include "support/http_client.h"

namespace tolva {

struct ServerResponse {
  int status = 200;
  HeaderList headers;
  std::string body;

  // The standard plain-text error reply: text/plain; charset=utf-8, nosniff,
  // the message and a newline.
  static ServerResponse error(int status, std::string_view message);
  // 200, application/json, the encoded value and a newline.
  static ServerResponse json(std::string encoded);
  static ServerResponse empty(int status = 200) { return ServerResponse{status, {}, {}}; }
};

// The status line, headers and (unless `head`) body of a reply. A status
// outside 100..999 becomes 500. Header names are put in canonical form, line
// breaks in names and values become blanks, and the framing headers are the
// server's own: Content-Length (where a body is allowed), Connection: close
// when `closeAfter`. A Date is added unless given, and a Content-Type guessed
// from the body's first bytes unless given.
std::string renderResponse(const ServerResponse& response, bool head, bool closeAfter);

// The current time as a reply's Date header writes it (the calling thread's
// copy, made once a second).
const std::string& httpDate();

}  // namespace tolva

/*
 * Pins down the exact bytes renderResponse produces for a ServerResponse. Each table row gives a
 * response, the HEAD and closing flags and the full expected text, and a helper first swaps the
 * changing date for a fixed mark so that whole replies can be compared. Header order, blank line
 * and body therefore all count.
 */
#include "support/http/response.h"

#include <gtest/gtest.h>

#include <string>

namespace tolva {
namespace {

// The reply as rendered, with the Date header replaced by "D".
std::string rendered(const ServerResponse& r, bool head = false, bool closeAfter = false) {
  std::string out = renderResponse(r, head, closeAfter);
  // The search covers the complete header line with the current time, so a Date the response sets
  // itself, such as "fixed", stays as it is.
  const std::string date = "Date: " + httpDate() + "\r\n";
  if (auto at = out.find(date); at != std::string::npos) out.replace(at, date.size(), "Date: D\r\n");
  return out;
}

// Lengths count what is really sent: "method not allowed" is 18 bytes and gains a line feed,
// giving 19. A HEAD reply still announces the 5 bytes of "hello", while a 204 carries neither
// length nor body. In the header case CR and LF each become a space, so the injected text stays
// inside the value of X-Thing.
TEST(RenderResponse, WritesStatusHeadersAndFraming) {
  struct Case {
    const char* what;
    ServerResponse response;
    bool head, closeAfter;
    // A std::string, not a char pointer, because the binary case holds a zero byte at which a C
    // string would stop.
    std::string wire;
  } cases[] = {
      {"error reply", ServerResponse::error(405, "method not allowed"), false, false,
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nDate: D\r\nContent-Length: 19\r\n\r\nmethod not allowed\n"},
      {"json", ServerResponse::json("{}"), false, false,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: D\r\nContent-Length: 3\r\n\r\n{}\n"},
      {"empty, closing", ServerResponse::empty(), false, true,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"HEAD keeps the length, drops the body", ServerResponse{200, {}, "hello"}, true, false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\nContent-Length: 5\r\n\r\n"},
      {"type sniffed: html", ServerResponse{200, {}, " <!DOCTYPE html><p>"}, false, false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nDate: D\r\nContent-Length: 19\r\n\r\n"
       " <!DOCTYPE html><p>"},
      {"type sniffed: binary", ServerResponse{200, {}, std::string("a\0b", 3)}, false, false,
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nDate: D\r\nContent-Length: 3\r\n\r\n" +
           std::string("a\0b", 3)},
      {"names canonical, line breaks blanked, framing headers the server's own",
       ServerResponse{201,
                      {{"x-thing", "a\r\nInjected: yes"},
                       {"content-length", "99"},
                       {"Transfer-Encoding", "chunked"},
                       {"connection", "keep-alive"},
                       {"Date", "fixed"},
                       {"odd name", "v"}},
                      ""},
       false, false,
       "HTTP/1.1 201 Created\r\nX-Thing: a  Injected: yes\r\nDate: fixed\r\nodd name: v\r\nContent-Length: 0\r\n\r\n"},
      {"no body where none is allowed", ServerResponse{204, {}, "dropped"}, false, false,
       "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n"},
      {"status out of range", ServerResponse{42, {}, ""}, false, false,
       "HTTP/1.1 500 Internal Server Error\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
      {"status without a reason", ServerResponse{299, {}, ""}, false, false,
       "HTTP/1.1 299 status code 299\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rendered(c.response, c.head, c.closeAfter), c.wire) << c.what;
  }
}

}  // namespace
}  // namespace tolva

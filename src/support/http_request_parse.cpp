#include "support/http_request_parse.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "support/text.h"

namespace tolva {

namespace beast = boost::beast;
namespace http = boost::beast::http;

void configureRequestParser(RequestParser& parser) {
  parser.header_limit(kRequestHeaderLimit);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

bool framingIsSound(const RequestParser::value_type& head) {
  auto codings = head.equal_range(http::field::transfer_encoding);
  if (codings.first == codings.second) return true;
  if (head.version() < 11 || std::next(codings.first) != codings.second) return false;
  auto value = codings.first->value();
  return equalsIgnoreCase(trimSpace(std::string_view(value.data(), value.size())), "chunked");
}

ParsedRequest parseRequestForFuzzing(std::string_view bytes, std::size_t bodyLimit) {
  ParsedRequest out;
  RequestParser parser;
  configureRequestParser(parser);
  beast::flat_buffer buffer(kRequestHeaderLimit + kBodyBufferLimit);
  std::size_t pos = 0;
  bool overflow = false;
  // Moves the next bytes into the buffer as a socket read would; false at the
  // end of the input or when the buffer is full.
  auto fill = [&]() -> bool {
    if (pos >= bytes.size()) return false;
    std::size_t room = buffer.max_size() - buffer.size();
    if (room == 0) {
      overflow = true;
      return false;
    }
    std::size_t n = std::min({room, bytes.size() - pos, std::size_t{65536}});
    auto space = buffer.prepare(n);
    std::memcpy(space.data(), bytes.data() + pos, n);
    buffer.commit(n);
    pos += n;
    out.bufferPeak = std::max(out.bufferPeak, buffer.size());
    return true;
  };

  // After a step that made no progress: more input when the parser wants it
  // (false at its end, too large when the buffer is full), else malformed.
  auto refill = [&](const beast::error_code& ec) -> bool {
    if (ec && ec != http::error::need_more) {
      out.malformed = true;
      return false;
    }
    if (!fill()) {
      out.tooLarge = overflow;
      return false;
    }
    return true;
  };

  while (!parser.is_header_done()) {
    beast::error_code ec;
    std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (!ec && used > 0) continue;
    if (!refill(ec)) return out;
  }
  out.headComplete = true;
  const auto& msg = parser.get();
  out.method = std::string(msg.method_string());
  out.target = std::string(msg.target());
  for (const auto& field : msg) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  // A head whose framing cannot be trusted is refused whole: no body is read.
  if (!framingIsSound(msg)) {
    out.malformed = true;
    return out;
  }

  buffer.max_size(std::max(kBodyBufferLimit, buffer.size()));
  std::size_t cap = bodyLimit == SIZE_MAX ? bodyLimit : bodyLimit + 1;
  char chunk[16 * 1024];
  while (!parser.is_done() && out.body.size() < cap) {
    auto& body = parser.get().body();
    std::size_t want = std::min(sizeof chunk, cap - out.body.size());
    body.data = chunk;
    body.size = want;
    beast::error_code ec;
    std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    std::size_t got = want - body.size;
    out.body.append(chunk, got);
    if (ec == http::error::need_buffer || (!ec && (used > 0 || got > 0))) continue;
    if (!refill(ec)) return out;
  }
  if (out.body.size() > bodyLimit) {
    out.body.resize(bodyLimit);
    out.tooLarge = true;
    return out;
  }
  out.bodyComplete = parser.is_done();
  return out;
}

}  // namespace tolva

// How the server reads requests: the parser's limits and buffer bounds, and the
// same reading run on bytes held in memory (for tests and fuzzing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "support/http_client.h"

namespace tolva {

// The most bytes a request head (request line and headers) may take; trailers
// of a chunked body share this limit.
inline constexpr std::uint32_t kRequestHeaderLimit = 1u << 20;
// The read buffer's bound while a body is read: a chunk-size line (extensions
// included) or a trailer longer than this fails the read.
inline constexpr std::size_t kBodyBufferLimit = 64 * 1024;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// A fresh parser with the server's limits (the body's length is bounded by
// the reader, not the parser).
void configureRequestParser(RequestParser& parser);

// Whether the body's framing can be trusted: no Transfer-Encoding, or one
// header that is exactly "chunked" (letter case aside) on HTTP/1.1. Anything
// else (another coding, a list of them, chunked on HTTP/1.0) the parser would
// not decode, and its body would be read as the next request: such a request
// is answered 400 and the connection closed.
bool framingIsSound(const RequestParser::value_type& head);

// What reading a request from `bytes` gave.
struct ParsedRequest {
  bool headComplete = false;
  std::string method, target;
  HeaderList headers;
  std::string body;           // at most the limit given
  bool bodyComplete = false;  // the whole body was read
  bool tooLarge = false;      // body over its limit, or a chunk line / trailer over the buffer bound
  bool malformed = false;     // the bytes are not a valid request
  std::size_t bufferPeak = 0; // the largest the read buffer became
};

// Reads one request from `bytes` as the server does, with a head buffer of at
// most kRequestHeaderLimit plus slack and a body buffer of kBodyBufferLimit,
// keeping at most `bodyLimit` body bytes (one byte more tells "too large").
ParsedRequest parseRequestForFuzzing(std::string_view bytes, std::size_t bodyLimit);

}  // namespace tolva

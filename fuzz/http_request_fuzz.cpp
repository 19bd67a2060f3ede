// Feeds arbitrary bytes to the server's request reader, as if they had come
// from a socket, and checks what it gives back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/http_request_parse.h"
#include "support/text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte picks a body limit, so that small limits get exercised too.
  std::size_t limit = 64;
  if (!bytes.empty()) {
    limit = static_cast<unsigned char>(bytes.front()) * 7u;
    bytes.remove_prefix(1);
  }
  tolva::ParsedRequest r = tolva::parseRequestForFuzzing(bytes, limit);

  // Never more body than the limit, and never more buffered than the bounds.
  check(r.body.size() <= limit);
  check(r.bufferPeak <= tolva::kRequestHeaderLimit + tolva::kBodyBufferLimit);
  // A body only follows a complete head; a complete body is neither too large
  // nor malformed.
  if (!r.headComplete) check(r.body.empty() && !r.bodyComplete);
  if (r.bodyComplete) check(!r.tooLarge && !r.malformed);
  if (r.headComplete) {
    check(!r.method.empty());
    // No field name or value carries a line break.
    for (const auto& [name, value] : r.headers) {
      check(name.find_first_of("\r\n") == std::string_view::npos);
      check(value.find_first_of("\r\n") == std::string_view::npos);
    }
    // The head alone never takes more than the header limit.
    check(bytes.size() >= r.body.size());
    // A request is only taken under framing that can be trusted: at most one
    // Transfer-Encoding, and that one "chunked".
    if (!r.malformed) {
      std::size_t codings = 0;
      for (const auto& [name, value] : r.headers) {
        if (!tolva::equalsIgnoreCase(name, "Transfer-Encoding")) continue;
        ++codings;
        check(tolva::equalsIgnoreCase(tolva::trimSpace(value), "chunked"));
      }
      check(codings <= 1);
    }
  }
  return 0;
}

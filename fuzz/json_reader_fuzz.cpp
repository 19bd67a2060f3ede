// The JSON reader and scanner under every reply and body the program reads.
//
// Properties:
// - writing what the reader read gives back the writer's own output
//   unchanged: write(read(write(read(x)))) == write(read(x));
// - the scanner and the compactor agree on what is one JSON document (the
//   compactor also refuses invalid UTF-8);
// - compacting is idempotent and its output is itself valid JSON;
// - text that mayNeedRepair passes over is left unchanged by the repair;
// - the compactor, which passes over the plain bytes of strings in runs, gives
//   the same text (or the same error) as a byte-at-a-time compaction;
// - the first value's end, when found, is within the text, and the text up
//   to it is one JSON document.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "support/json_reader.h"
#include "support/json_scanner.h"
#include "support/json_writer.h"
#include "support/utf8.h"

namespace {

std::string written(const nlohmann::json& v) {
  tolva::JsonWriter w;
  w.value(v);
  return w.take();
}

// Compaction one byte at a time, every byte through the scanner, and the
// UTF-8 checked in a pass of its own: slow and plain.
tolva::Result<std::string> compactedByteByByte(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  tolva::JsonScanner scanner;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const tolva::JsonScanner::Code code = scanner.step(c);
    if (code == tolva::JsonScanner::kError) return tolva::fail(scanner.error());
    if (code == tolva::JsonScanner::kSkipSpace || code == tolva::JsonScanner::kEnd) continue;
    if (c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) & ~1u) == 0xA8) {
      // U+2028 or U+2029; its two other bytes go through the scanner too.
      if (scanner.step(0x80) == tolva::JsonScanner::kError || scanner.step(text[i + 2]) == tolva::JsonScanner::kError) {
        return tolva::fail(scanner.error());
      }
      out += "\\u202";
      out += kHex[static_cast<unsigned char>(text[i + 2]) & 0xF];
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (scanner.eof() == tolva::JsonScanner::kError) return tolva::fail(scanner.error());
  for (size_t i = 0; i < text.size();) {
    const tolva::utf8::Rune r = tolva::utf8::decode(text.substr(i));
    if (r.width == 0) return tolva::fail("invalid UTF-8 in JSON text");
    i += r.width;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tolva::fuzz::asText(data, size);

  if (!tolva::mayNeedRepair(text)) FUZZ_CHECK(tolva::repairJsonText(text) == text, std::string(text));

  tolva::Result<nlohmann::json> read = tolva::parseJson(text);
  tolva::Status scanned = tolva::checkJson(text);
  tolva::Result<std::string> compact = tolva::compactJson(text);
  // The compactor accepts what the scanner accepts, save invalid UTF-8.
  if (compact) FUZZ_CHECK(scanned.has_value(), scanned.error().message());
  if (scanned && !compact) {
    FUZZ_CHECK(compact.error().message().find("UTF-8") != std::string::npos, compact.error().message());
  }

  if (read) {
    std::string first = written(*read);
    tolva::Result<nlohmann::json> again = tolva::parseJson(first);
    FUZZ_CHECK(again.has_value(), first + " -> " + (again ? "" : again.error().message()));
    std::string second = written(*again);
    FUZZ_CHECK(second == first, first + " -> " + second);
  }

  tolva::Result<std::string> plain = compactedByteByByte(text);
  FUZZ_CHECK(compact.has_value() == plain.has_value(), compact ? *compact : compact.error().message());
  if (compact) FUZZ_CHECK(*compact == *plain, *compact + " against " + *plain);
  if (!compact) FUZZ_CHECK(compact.error().message() == plain.error().message(), compact.error().message());

  if (compact) {
    FUZZ_CHECK(tolva::checkJson(*compact).has_value(), *compact);
    tolva::Result<std::string> twice = tolva::compactJson(*compact);
    FUZZ_CHECK(twice.has_value() && *twice == *compact, *compact);
  }

  tolva::Result<size_t> end = tolva::findFirstJsonValue(text);
  if (end) {
    FUZZ_CHECK(*end <= text.size(), std::to_string(*end));
    FUZZ_CHECK(tolva::checkJson(text.substr(0, *end)).has_value(), text.substr(0, *end));
  }
  return 0;
}

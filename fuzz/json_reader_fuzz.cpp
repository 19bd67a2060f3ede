// The JSON reader and scanner under every reply and body the program reads.
//
// Properties:
// - writing what the reader read gives back the writer's own output
//   unchanged: write(read(write(read(x)))) == write(read(x));
// - the scanner and the compactor agree on what is one JSON document (the
//   compactor also refuses invalid UTF-8);
// - compacting is idempotent and its output is itself valid JSON;
// - the first value's end, when found, is within the text, and the text up
//   to it is one JSON document.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "support/json_reader.h"
#include "support/json_scanner.h"
#include "support/json_writer.h"

namespace {

std::string written(const nlohmann::json& v) {
  tolva::JsonWriter w;
  w.value(v);
  return w.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tolva::fuzz::asText(data, size);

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

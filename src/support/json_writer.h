// The program's JSON output, byte for byte: compact or indented, strings escaped
// with \u003c \u003e \u0026 \u2028 \u2029, invalid UTF-8 as U+FFFD, numbers in
// the shortest form. Records are written member by member in field order; maps
// are written by the caller in sorted key order (or through writeValue).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.h"
#include "support/time_point.h"

namespace tolva {

class JsonWriter {
 public:
  // indent == 0: compact. Otherwise each member on its own line, `indent`
  // spaces per level, ": " between key and value (the state file form).
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);

  JsonWriter& string(std::string_view s);
  // A string from outside that an agent or a terminal shows: C1 controls
  // (U+0080-U+009F) and the bidirectional formatting characters (U+061C,
  // U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) are escaped as \uXXXX like
  // the C0 controls, so that the text can neither drive a terminal nor
  // reorder what is displayed around it. The decoded value is unchanged.
  JsonWriter& untrustedString(std::string_view s);
  JsonWriter& integer(int64_t v);
  JsonWriter& number(double v);  // shortest round-trip form; exponent below 1e-6 / from 1e21
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  JsonWriter& time(const TimePoint& t) { return string(t.rfc3339()); }
  // Appends already-encoded JSON as one value (caller guarantees it is valid).
  JsonWriter& raw(std::string_view encoded);
  // Writes a parsed value: objects with keys in ascending byte order, numbers as
  // doubles in the shortest form (integers beyond 2^53 lose precision). Any
  // depth: the walk does not recurse.
  JsonWriter& value(const nlohmann::json& v);

  JsonWriter& stringMemberOmitEmpty(std::string_view k, std::string_view s) {
    return s.empty() ? *this : key(k).string(s);
  }
  JsonWriter& integerMemberOmitEmpty(std::string_view k, int64_t v) {
    return v == 0 ? *this : key(k).integer(v);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();
  // A value that is neither an array nor an object.
  JsonWriter& scalar(const nlohmann::json& v);

  std::string out_;
  int indent_;
  struct Level {
    bool isObject;
    int count;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// A quoted, escaped JSON string.
std::string jsonString(std::string_view s);
// Shortest-form number text ("1.5", "1e+21", "1e-7", "100"). NaN/Inf are not JSON: "null".
std::string jsonNumber(double v);

// Re-encodes JSON text compactly, keeping tokens as written (number text, key
// order, duplicate keys): white space between tokens dropped, "<" ">" "&"
// U+2028 U+2029 inside strings escaped. Fails on text that is not one valid JSON
// value (empty, malformed, trailing data, invalid UTF-8).
Result<std::string> compactJson(std::string_view text);
// The same, appended to `out`; on failure `out` is left as it was.
Status appendCompactJson(std::string& out, std::string_view text);

}  // namespace tolva

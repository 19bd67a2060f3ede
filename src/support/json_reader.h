// Reading JSON into records with the program's rules: unknown keys ignored, a key
// also matches when it differs only in letter case (an exact match wins), a
// missing or null key leaves the field empty, a value of the wrong type fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.h"
#include "support/time_point.h"

namespace tolva {

// Parses exactly one JSON document (trailing data fails).
Result<nlohmann::json> parseJson(std::string_view text);
// Parses the first JSON value of the text and ignores what follows it (Go's
// json.Decoder.Decode). Empty input fails with "EOF".
Result<nlohmann::json> parseFirstJsonValue(std::string_view text);

// The kind of a JSON value as type errors name it: "object", "array",
// "string", "number", "bool" or "null".
std::string jsonKind(const nlohmann::json& v);

// The type errors of the reading rules, naming what was found (a kind, or
// "number 1.5") and the type it should have become:
//   "json: cannot unmarshal <found> into Go value of type <type>"
//   "json: cannot unmarshal <found> into Go struct field .<key> of type <type>"
Error valueTypeError(std::string_view found, std::string_view type);
Error fieldTypeError(std::string_view found, std::string_view key, std::string_view type);

// Field access on an object under the reading rules. Each getter returns the
// default when the key is missing or null, an error when the type is wrong.
// `obj` must be an object (check with requireObject first; it accepts null, which
// reads as an empty record).
Status requireObject(const nlohmann::json& v, std::string_view what);
const nlohmann::json* findKey(const nlohmann::json& obj, std::string_view key);
Result<std::string> getString(const nlohmann::json& obj, std::string_view key);
Result<int64_t> getInt64(const nlohmann::json& obj, std::string_view key);  // integers only
Result<bool> getBool(const nlohmann::json& obj, std::string_view key);
Result<TimePoint> getTime(const nlohmann::json& obj, std::string_view key);  // RFC 3339 text

}  // namespace tolva

#include "support/json_reader.h"

#include <cstring>
#include <limits>

#include "support/json_scanner.h"
#include "support/json_writer.h"
#include "support/utf8.h"

namespace tolva {
namespace {

// Builds the tree from text the scanner has accepted.
Result<nlohmann::json> buildTree(std::string_view text) {
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // Only numbers too large for a double get here (1e400).
    const char* what = e.what();
    // The library's messages start with a bracketed identifier; the text after "] " is kept, or
    // the whole message if there is no such mark.
    const char* detail = std::strstr(what, "] ");
    return fail(std::string("json: ") + (detail ? detail + 2 : what));
  }
}

// `text` as the reader decodes it: repaired into `copy` when there is
// anything to repair; most texts have nothing and are read as they are.
std::string_view repairedText(std::string_view text, std::string& copy) {
  if (!mayNeedRepair(text)) return text;
  copy = repairJsonText(text);
  return copy;
}

// Letter case folding for key matching: ASCII letters, plus the two non-ASCII
// runes that fold onto ASCII letters (U+017F long s, U+212A Kelvin sign).
uint32_t foldRune(uint32_t r) {
  if (r >= 'a' && r <= 'z') return r - ('a' - 'A');
  if (r == 0x17F) return 'S';
  if (r == 0x212A) return 'K';
  return r;
}

bool foldEqual(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {  // the usual case, without decoding
      if (foldRune(ca) != foldRune(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    utf8::Rune ra = utf8::decode(a.substr(i));
    utf8::Rune rb = utf8::decode(b.substr(j));
    if (ra.width == 0) ra = {0xFFFD, 1};
    if (rb.width == 0) rb = {0xFFFD, 1};
    if (foldRune(ra.value) != foldRune(rb.value)) return false;
    i += ra.width;
    j += rb.width;
  }
  return i == a.size() && j == b.size();
}

}  // namespace

std::string jsonKind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    default: return "null";
  }
}

Error valueTypeError(std::string_view found, std::string_view type) {
  return Error("json: cannot unmarshal " + std::string(found) + " into Go value of type " +
               std::string(type));
}

// The key is the name the getter asked for, which may differ in case from the one in the input. A
// string under "size" read as int64 gives "json: cannot unmarshal string into Go struct field
// .size of type int64".
Error fieldTypeError(std::string_view found, std::string_view key, std::string_view type) {
  return Error("json: cannot unmarshal " + std::string(found) + " into Go struct field ." +
               std::string(key) + " of type " + std::string(type));
}

Result<nlohmann::json> parseJson(std::string_view text) {
  std::string copy;
  const std::string_view repaired = repairedText(text, copy);
  if (Status valid = checkJson(repaired); !valid) return fail(valid.error());
  return buildTree(repaired);
}

Result<nlohmann::json> parseFirstJsonValue(std::string_view text) {
  std::string copy;
  const std::string_view repaired = repairedText(text, copy);
  Result<size_t> end = findFirstJsonValue(repaired);
  if (!end) return fail(end.error());
  return buildTree(repaired.substr(0, *end));
}

// The getters see no members in a non-object and would return empty values for an array or a
// number; this check is what turns such input into an error.
Status requireObject(const nlohmann::json& v, std::string_view what) {
  // null decodes into an empty record, as if every key were missing.
  if (v.is_object() || v.is_null()) return ok();
  return fail(valueTypeError(jsonKind(v), what));
}

const nlohmann::json* findKey(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // Exact spelling first, then other spellings in ascending byte order; a
  // null member counts only when no candidate has a value.
  const nlohmann::json* firstNull = nullptr;
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) {
    if (!exact->is_null()) return &*exact;
    firstNull = &*exact;
  }
  for (auto it = obj.cbegin(); it != obj.cend(); ++it) {
    const std::string& k = it.key();
    if (k == key || !foldEqual(k, key)) continue;
    if (!it->is_null()) return &*it;
    if (firstNull == nullptr) firstNull = &*it;
  }
  return firstNull;
}

Result<std::string> getString(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = findKey(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return fail(fieldTypeError(jsonKind(*v), key, "string"));
  return v->get<std::string>();
}

Result<int64_t> getInt64(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = findKey(obj, key);
  if (v == nullptr || v->is_null()) return int64_t{0};
  // Must come before the is_number_integer test, which is also true for unsigned values:
  // 9223372036854775808 would otherwise turn negative instead of being refused.
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return fail(fieldTypeError("number " + std::to_string(u), key, "int64"));
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  // A number written with a fraction or exponent is stored as a double and refused even when its
  // value is whole, such as 1.0 or 1e3.
  if (v->is_number_float()) {
    return fail(fieldTypeError("number " + jsonNumber(v->get<double>()), key, "int64"));
  }
  return fail(fieldTypeError(jsonKind(*v), key, "int64"));
}

Result<bool> getBool(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = findKey(obj, key);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_boolean()) return fail(fieldTypeError(jsonKind(*v), key, "bool"));
  return v->get<bool>();
}

// A missing or null member gives a default TimePoint. A string that is present must parse, so an
// empty one goes to parseRfc3339 too, and its outcome is returned as it is.
Result<TimePoint> getTime(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = findKey(obj, key);
  if (v == nullptr || v->is_null()) return TimePoint();
  if (!v->is_string()) return fail("Time.UnmarshalJSON: input is not a JSON string");
  return TimePoint::parseRfc3339(v->get_ref<const std::string&>());
}

}  // namespace tolva

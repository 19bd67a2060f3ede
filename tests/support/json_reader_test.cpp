/*
 * Pins down the JSON reading functions by feeding them short texts and comparing the resulting
 * nlohmann tree or the exact error text, so message wording is part of the contract. parseJson
 * takes a whole document, while parseFirstJsonValue takes the leading value and leaves the rest
 * unread. The later tests work on parsed trees: requireObject checks the top level, findKey
 * resolves a member's spelling, and the typed getters turn a member into a string, integer, bool
 * or time. A missing or null member gives a default there, and a value of the wrong type gives an
 * error.
 */
#include "support/json_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tolva {
namespace {

using nlohmann::json;
using namespace std::string_literals;

TEST(ParseJsonTest, ReadsOneDocument) {
  // White space around the document is accepted. The comparison below is between parsed trees, so
  // spacing and key order play no part in it.
  Result<json> v = parseJson(" {\"a\": [1, 2.5, \"x\"], \"b\": null} \n");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(*v, json::parse(R"({"a":[1,2.5,"x"],"b":null})"));

  // Duplicate keys: the last one wins.
  EXPECT_EQ(*parseJson(R"({"k":1,"k":2})"), json::parse(R"({"k":2})"));
  // Any value may stand at the top.
  EXPECT_EQ(*parseJson("\"s\""), json("s"));
  // A top-level null is a successful parse whose Result holds a json null, which callers must keep
  // apart from a failed Result.
  EXPECT_TRUE(parseJson("null")->is_null());
}

// Input that ends inside an open container gives "unexpected end of JSON input", but a cut literal
// such as "fals" names a blank where 'e' was expected. A byte that is not ASCII is shown as the
// character with that code, so 0xff appears as 'ÿ'. Depth is counted per open bracket: the
// 10,001st '[' is refused.
TEST(ParseJsonTest, ErrorsNameTheOffendingCharacter) {
  struct {
    std::string in;
    std::string error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value"},
      {R"({"a":})", "invalid character '}' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {R"("a\qb")", "invalid character 'q' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"\xff", "invalid character 'ÿ' looking for beginning of value"},
      {"\"tab\there\"", "invalid character '\\t' in string literal"},
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    Result<json> v = parseJson(c.in);
    // A failed ASSERT leaves the whole test, so error() is not called on a Result that holds a
    // value. The streamed input tells which table row failed.
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().message(), c.error) << c.in;
  }
  // Nesting up to the limit is fine.
  EXPECT_TRUE(parseJson(std::string(10000, '[') + std::string(10000, ']')).has_value());
}

TEST(ParseJsonTest, InvalidUtf8AndLoneSurrogatesBecomeReplacementCharacters) {
  struct {
    // The literal "a\xff" "b" is written in two pieces because a hex escape takes as many hex
    // digits as follow, and b is one.
    std::string in;
    std::string want;
  } cases[] = {
      {"\"a\xff" "b\"", "a\uFFFDb"},
      {"\"\xe2\x80\"", "\uFFFD\uFFFD"},
      {"\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\ud800x")", "\uFFFDx"},
      {R"("\ud800\u0041")", "\uFFFDA"},
      {R"("\udc00\ud800")", "\uFFFD\uFFFD"},
      {R"("\\ud800")", "\\ud800"},
      {R"("\u00e9\n")", "\u00e9\n"},
  };
  for (const auto& c : cases) {
    Result<json> v = parseJson(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().message();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.in;
  }
  // Keys are repaired the same way.
  Result<json> obj = parseJson("{\"k\xff\":1}");
  ASSERT_TRUE(obj.has_value());
  EXPECT_TRUE(obj->contains("k\uFFFD"));
}

// A double ends near 1.8e308, so 1e400 has no finite value. It must fail rather than become
// infinity or null.
TEST(ParseJsonTest, NumberBeyondDoubleRangeFails) {
  Result<json> v = parseJson("[1e400]");
  ASSERT_FALSE(v.has_value());
  // Just the number's own text is required here; the rest of the message is free to change.
  EXPECT_NE(v.error().message().find("1e400"), std::string::npos) << v.error().message();
}

// Reading stops where the first value is complete, so what follows need not be JSON or even valid
// UTF-8, and no separator is needed: "123abc" gives 123. Inside the value, bad bytes are still
// repaired, so 0xff within the string reads as U+FFFD.
TEST(ParseFirstJsonValueTest, ReadsOnlyTheFirstValue) {
  struct {
    std::string in;
    json want;
  } cases[] = {
      {R"({"a":1} trailing garbage)", json::parse(R"({"a":1})")},
      {R"(  {"a":1}{"b":2})", json::parse(R"({"a":1})")},
      {"[1,2]]]", json::parse("[1,2]")},
      {"123abc", json(123)},
      {"\"str\" \"other\"", json("str")},
      {"true false", json(true)},
      {"\n null x", json(nullptr)},
      {"{\"v\":\"\xff\"} \xff", json::parse(R"({"v":"\ufffd"})")},
  };
  for (const auto& c : cases) {
    Result<json> v = parseFirstJsonValue(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().message();
    EXPECT_EQ(*v, c.want) << c.in;
  }
}

// "EOF" means that no value had begun, even if white space was read, and "unexpected EOF" means
// that one was cut short. This lets a caller tell an empty input from a truncated one. Bad syntax
// inside the value is worded as parseJson words it.
TEST(ParseFirstJsonValueTest, Errors) {
  struct {
    std::string in;
    std::string error;
  } cases[] = {
      {"", "EOF"},
      {" \r\n\t", "EOF"},
      {R"({"a":)", "unexpected EOF"},
      {"  [1, 2", "unexpected EOF"},
      {"\"open", "unexpected EOF"},
      {R"({"a":x})", "invalid character 'x' looking for beginning of value"},
      {"<html>", "invalid character '<' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    Result<json> v = parseFirstJsonValue(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().message(), c.error) << c.in;
  }
}

// nlohmann stores signed, unsigned and floating numbers as separate types; -1,
// 18446744073709551615 and 1.5 cover the three, and they must share the kind "number".
TEST(JsonKindTest, NamesEveryKind) {
  const std::pair<json, std::string> cases[] = {
      {json::object(), "object"}, {json::array(), "array"},   {json("x"), "string"},
      {json(true), "bool"},       {json(-1), "number"},       {json(18446744073709551615u), "number"},
      {json(1.5), "number"},      {json(nullptr), "null"},
  };
  for (const auto& [v, kind] : cases) EXPECT_EQ(jsonKind(v), kind) << v.dump();
  EXPECT_EQ(valueTypeError("array", "[]main.workflowFile").message(),
            "json: cannot unmarshal array into Go value of type []main.workflowFile");
  // The kind argument may carry the number's text, as "number 1.5" does. No struct name stands
  // before the dot, so the field reads ".id".
  EXPECT_EQ(fieldTypeError("number 1.5", "id", "int64").message(),
            "json: cannot unmarshal number 1.5 into Go struct field .id of type int64");
}

TEST(RequireObjectTest, AcceptsObjectsAndNull) {
  EXPECT_TRUE(requireObject(json::object(), "wakeupEvent").has_value());
  // Null passes as if it were an object without members. That fits the lookups below: findKey
  // gives nullptr for a null document and getString gives "".
  EXPECT_TRUE(requireObject(json(nullptr), "wakeupEvent").has_value());
  struct {
    json v;
    std::string error;
  } cases[] = {
      {json::array(), "json: cannot unmarshal array into Go value of type wakeupEvent"},
      {json("x"), "json: cannot unmarshal string into Go value of type wakeupEvent"},
      {json(1), "json: cannot unmarshal number into Go value of type wakeupEvent"},
      {json(true), "json: cannot unmarshal bool into Go value of type wakeupEvent"},
  };
  for (const auto& c : cases) {
    Status s = requireObject(c.v, "wakeupEvent");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.error);
  }
}

TEST(FindKeyTest, MatchesRegardlessOfLetterCaseExactSpellingFirst) {
  // nlohmann::json keeps members sorted by the bytes of their keys, so "Repo" (R is 0x52) comes
  // before "repo" (r is 0x72) wherever they stand in the text. The "rEPO" lookup below depends on
  // that order.
  json obj = json::parse(R"({"Repo":"upper","repo":"exact","ISSUE":7,"other":1})");
  ASSERT_NE(findKey(obj, "repo"), nullptr);
  EXPECT_EQ(*findKey(obj, "repo"), "exact");
  EXPECT_EQ(*findKey(obj, "Repo"), "upper");
  EXPECT_EQ(*findKey(obj, "issue"), 7);
  EXPECT_EQ(*findKey(obj, "rEPO"), "upper");  // first other spelling in byte order
  EXPECT_EQ(findKey(obj, "missing"), nullptr);
  // Folding compares whole keys, so "repos" does not match the shorter "repo".
  EXPECT_EQ(findKey(obj, "repos"), nullptr);
  // A value that is not an object has no keys, and the answer is nullptr rather than an error or
  // exception.
  EXPECT_EQ(findKey(json::array(), "repo"), nullptr);
  EXPECT_EQ(findKey(json(nullptr), "repo"), nullptr);

  // A spelling that holds a value wins over one that holds null.
  json withNull = json::parse(R"({"repo":null,"REPO":"x"})");
  EXPECT_EQ(*findKey(withNull, "repo"), "x");

  // The long s and the Kelvin sign fold onto s and k.
  json folded = json::parse("{\"\u017Flot\":\"s\",\"\u212Aind\":\"k\"}");
  ASSERT_NE(findKey(folded, "slot"), nullptr);
  EXPECT_EQ(*findKey(folded, "slot"), "s");
  ASSERT_NE(findKey(folded, "KIND"), nullptr);
  EXPECT_EQ(*findKey(folded, "KIND"), "k");
}

TEST(GettersTest, MissingAndNullGiveDefaults) {
  json obj = json::parse(R"({"s":null,"i":null,"b":null,"t":null,"unknown":[1,2]})");
  // One null member serves every getter, because null carries no type to clash with. "absent"
  // takes the other path, where no key is found, and must end in the same defaults.
  for (const char* key : {"s", "absent"}) {
    EXPECT_EQ(*getString(obj, key), "");
    EXPECT_EQ(*getInt64(obj, key), 0);
    EXPECT_EQ(*getBool(obj, key), false);
    EXPECT_TRUE(getTime(obj, key)->isZero());
  }
  EXPECT_EQ(*getInt64(obj, "i"), 0);
  EXPECT_TRUE(getTime(obj, "t")->isZero());
  EXPECT_EQ(*getString(json(nullptr), "s"), "");
}

TEST(GettersTest, ReadValuesUnderAnyLetterCase) {
  json obj = json::parse(
      R"({"Event":"issue_comment","ISSUE":42,"Closed":true,"created_AT":"2025-03-01T09:15:02.5+01:00"})");
  EXPECT_EQ(*getString(obj, "event"), "issue_comment");
  EXPECT_EQ(*getInt64(obj, "issue"), 42);
  EXPECT_EQ(*getBool(obj, "closed"), true);
  Result<TimePoint> t = getTime(obj, "created_at");
  ASSERT_TRUE(t.has_value()) << t.error().message();
  // The time keeps its own +01:00 offset and its one-digit fraction; it is not converted to UTC or
  // padded.
  EXPECT_EQ(t->rfc3339(), "2025-03-01T09:15:02.5+01:00");
}

// Both ends of the int64 range are accepted, and 9223372036854775808, one past the top, is
// refused. 2.0 and 1e2 are refused although they are whole numbers, since their fraction or
// exponent makes them doubles. The message then shows the double's short form, 2 and 100, not the
// text that was read.
TEST(GettersTest, IntegersAreStrict) {
  struct {
    std::string value;
    // When this is empty the row expects a failure, and error holds the message.
    std::optional<int64_t> want;
    std::string error;
  } cases[] = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", std::nullopt,
       "json: cannot unmarshal number 9223372036854775808 into Go struct field .n of type int64"},
      {"18446744073709551615", std::nullopt,
       "json: cannot unmarshal number 18446744073709551615 into Go struct field .n of type int64"},
      {"1.5", std::nullopt, "json: cannot unmarshal number 1.5 into Go struct field .n of type int64"},
      {"2.0", std::nullopt, "json: cannot unmarshal number 2 into Go struct field .n of type int64"},
      {"1e2", std::nullopt, "json: cannot unmarshal number 100 into Go struct field .n of type int64"},
      {"\"42\"", std::nullopt, "json: cannot unmarshal string into Go struct field .n of type int64"},
      {"true", std::nullopt, "json: cannot unmarshal bool into Go struct field .n of type int64"},
      {"[]", std::nullopt, "json: cannot unmarshal array into Go struct field .n of type int64"},
  };
  for (const auto& c : cases) {
    // The value is spliced in as text so that the parser decides between integer and double. A C++
    // number in its place would lose the difference between 2 and 2.0.
    Result<json> obj = parseJson("{\"n\":" + c.value + "}");
    ASSERT_TRUE(obj.has_value()) << c.value;
    Result<int64_t> n = getInt64(*obj, "n");
    if (c.want) {
      ASSERT_TRUE(n.has_value()) << c.value << ": " << n.error().message();
      EXPECT_EQ(*n, *c.want);
    } else {
      ASSERT_FALSE(n.has_value()) << c.value;
      EXPECT_EQ(n.error().message(), c.error);
    }
  }
}

TEST(GettersTest, WrongTypesFail) {
  json obj = json::parse(R"({"repo":17,"flag":"yes","obj":{},"when":1700000000,"bad":"2025-13-01T00:00:00Z"})");
  // Works for a Result of any value type. An unexpected success becomes "ok", which then shows up
  // as a plain text mismatch.
  auto message = [](const auto& r) { return r.has_value() ? std::string("ok") : r.error().message(); };
  EXPECT_EQ(message(getString(obj, "repo")),
            "json: cannot unmarshal number into Go struct field .repo of type string");
  EXPECT_EQ(message(getString(obj, "obj")),
            "json: cannot unmarshal object into Go struct field .obj of type string");
  EXPECT_EQ(message(getBool(obj, "flag")),
            "json: cannot unmarshal string into Go struct field .flag of type bool");
  // Time errors do not name the field, unlike those of the other getters. A numeric timestamp is
  // refused, as a time must be a string.
  EXPECT_EQ(message(getTime(obj, "when")), "Time.UnmarshalJSON: input is not a JSON string");
  EXPECT_EQ(message(getTime(obj, "bad")),
            R"(parsing time "2025-13-01T00:00:00Z": month out of range)");
}

}  // namespace
}  // namespace tolva

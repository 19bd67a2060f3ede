/*
 * Checks the text produced by JsonWriter, by the free functions for strings and numbers, and by
 * compactJson(). The writer is used as a chain of calls that adds commas, colons and indentation
 * by itself; the finished text is read with str() or moved on with take(). Values enter by three
 * routes with different rules: typed calls, raw() for JSON text whose number spelling is kept, and
 * value() for parsed trees whose numbers become doubles. The last part runs compactJson() and
 * appendCompactJson() on valid and invalid text.
 */
#include "support/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include "fakes/small_stack.h"

namespace tolva {
namespace {

using namespace std::string_literals;

TEST(JsonStringTest, EscapesLikeTheStandardEncoder) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text / slash", R"("plain text / slash")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {"\x00\x01\x1b\x1f"s, R"("\u0000\u0001\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"héllo 世界 😀", "\"héllo 世界 😀\""},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x80", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\uFFFD", "\"\uFFFD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.want) << c.want;
}

// Plain digits are used from 0.000001 up to below 1e21; outside that range the exponent form takes
// over, as with 1e-7 and 1e+21. Digits are the fewest that read back as the same double:
// 9007199254740993 has no double of its own and rounds to ...992, and 2^64 needs only
// 18446744073709552, padded with zeros. NaN and infinity have no JSON form and become null.
TEST(JsonNumberTest, ShortestForm) {
  struct {
    double v;
    std::string want;
  } cases[] = {
      {1.5, "1.5"},
      {100, "100"},
      {0, "0"},
      {-0.0, "-0"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {0.000001, "0.000001"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {9007199254740993.0, "9007199254740992"},
      {18446744073709551615.0, "18446744073709552000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {-2.5e-8, "-2.5e-8"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonNumber(c.v), c.want) << c.want;
}

// The largest int64 is written exactly because integer() does not pass through a double. A default
// TimePoint is written as the first instant of year 1, not as null or an empty string.
TEST(JsonWriterTest, CompactRecordWithEveryKindOfValue) {
  JsonWriter w;
  w.beginObject()
      .key("s").string("x<y")
      .key("i").integer(-42)
      .key("big").integer(std::numeric_limits<int64_t>::max())
      .key("n").number(1.5)
      .key("b").boolean(true)
      .key("f").boolean(false)
      .key("z").null()
      .key("empty_list").beginArray().endArray()
      .key("empty_obj").beginObject().endObject()
      .key("list").beginArray().integer(1).string("two").beginObject().key("k").integer(3).endObject().endArray()
      .key("t").time(TimePoint())
      .endObject();
  EXPECT_EQ(w.str(),
            R"({"s":"x\u003cy","i":-42,"big":9223372036854775807,"n":1.5,"b":true,"f":false,)"
            R"("z":null,"empty_list":[],"empty_obj":{},"list":[1,"two",{"k":3}],)"
            R"("t":"0001-01-01T00:00:00Z"})");
}

// Skipped members must leave no comma behind: "c" is the first one written although two calls came
// before it. Only zero counts as empty for integers, so -1 is kept.
TEST(JsonWriterTest, OmitEmptyMembers) {
  JsonWriter w;
  w.beginObject()
      .stringMemberOmitEmpty("a", "")
      .integerMemberOmitEmpty("b", 0)
      .stringMemberOmitEmpty("c", "x")
      .integerMemberOmitEmpty("d", -1)
      .endObject();
  EXPECT_EQ(w.str(), R"({"c":"x","d":-1})");

  // With its sole member omitted, the object must still close as a plain pair of braces.
  JsonWriter none;
  none.beginObject().stringMemberOmitEmpty("a", "").endObject();
  EXPECT_EQ(none.str(), "{}");
}

// A scalar needs no enclosing container, and keys go through the same escaping as string values.
TEST(JsonWriterTest, TopLevelScalarsAndKeysAreEscaped) {
  EXPECT_EQ(JsonWriter().string("a&b").str(), R"("a\u0026b")");
  EXPECT_EQ(JsonWriter().integer(7).str(), "7");
  EXPECT_EQ(JsonWriter().null().str(), "null");
  JsonWriter w;
  w.beginObject().key("<k>").integer(1).endObject();
  EXPECT_EQ(w.str(), R"({"\u003ck\u003e":1})");
}

// Two spaces per level, "key": value, no newline at the end. (The state
// file's own form is the state file's test.)
TEST(JsonWriterTest, IndentedNestedObjects) {
  // The constructor argument is the number of spaces per level. The chain is split into statements
  // here, so nesting and comma state must live in the writer and not in the call expression.
  JsonWriter w(2);
  w.beginObject();
  w.key("outer").beginObject();
  w.key("first").beginObject()
      .key("text").string("a<b")
      .key("count").integer(42)
      .key("at").time(*TimePoint::parseRfc3339("2025-03-01T09:15:02.123456+01:00"))
      .endObject();
  w.key("second").beginObject().key("at").time(TimePoint()).endObject();
  w.endObject();
  w.key("none").null();
  w.endObject();
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"outer\": {\n"
            "    \"first\": {\n"
            "      \"text\": \"a\\u003cb\",\n"
            "      \"count\": 42,\n"
            "      \"at\": \"2025-03-01T09:15:02.123456+01:00\"\n"
            "    },\n"
            "    \"second\": {\n"
            "      \"at\": \"0001-01-01T00:00:00Z\"\n"
            "    }\n"
            "  },\n"
            "  \"none\": null\n"
            "}");
}

// An empty container stays on one line at any depth, so the closing bracket may get its own line
// only once an element has been written.
TEST(JsonWriterTest, IndentedArraysAndEmptyContainers) {
  JsonWriter w(2);
  w.beginObject()
      .key("slots").beginObject().endObject()
      .key("queue").beginArray()
      .beginObject().key("intent").string("fix <it>").endObject()
      .beginArray().endArray()
      .integer(3)
      .endArray()
      .endObject();
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"slots\": {},\n"
            "  \"queue\": [\n"
            "    {\n"
            "      \"intent\": \"fix \\u003cit\\u003e\"\n"
            "    },\n"
            "    [],\n"
            "    3\n"
            "  ]\n"
            "}");
  EXPECT_EQ(JsonWriter(2).beginObject().endObject().str(), "{}");
  EXPECT_EQ(JsonWriter(2).beginArray().endArray().str(), "[]");
}

// The writer does not decide between null and []: the caller picks null() for a list that is
// absent and an empty array for one that has no elements.
TEST(JsonWriterTest, AbsentListIsNullEmptyListIsBrackets) {
  JsonWriter w;
  w.beginObject().key("absent").null().key("empty").beginArray().endArray().endObject();
  EXPECT_EQ(w.str(), R"({"absent":null,"empty":[]})");
}

// The raw text is laid out again while its tokens are kept: 2.50 does not turn into 2.5, but <
// inside a string is escaped. Each raw() call counts as one value, hence the comma before true.
TEST(JsonWriterTest, RawValuesAreCompactedEscapedAndIndentedToFit) {
  const std::string event = R"( {"event": "issue_comment", "payload": {"body": "a<b",)"
                            R"( "list": [1, 2.50, {}], "none": []}} )";
  JsonWriter compact;
  compact.beginArray().raw(event).raw("true").endArray();
  EXPECT_EQ(compact.str(),
            R"([{"event":"issue_comment","payload":{"body":"a\u003cb","list":[1,2.50,{}],"none":[]}},true])");

  // Raw text takes its indentation from where it is inserted: "evt" sits at level one, so the
  // members of the event start at four spaces.
  JsonWriter indented(2);
  indented.beginObject().key("evt").raw(event).key("intent").string("go").endObject();
  EXPECT_EQ(indented.str(),
            "{\n"
            "  \"evt\": {\n"
            "    \"event\": \"issue_comment\",\n"
            "    \"payload\": {\n"
            "      \"body\": \"a\\u003cb\",\n"
            "      \"list\": [\n"
            "        1,\n"
            "        2.50,\n"
            "        {}\n"
            "      ],\n"
            "      \"none\": []\n"
            "    }\n"
            "  },\n"
            "  \"intent\": \"go\"\n"
            "}");
}

// Keys come out in byte order, because nlohmann::json keeps objects in a sorted map: "A", "B",
// "a", and "é" last since its first byte is 0xC3. Numbers are written as doubles even when they
// were parsed as integers, so 1.0 becomes 1 and 9007199254740993 loses its last digit, unlike with
// integer().
TEST(JsonWriterTest, ParsedValuesHaveSortedKeysAndDoubleNumbers) {
  nlohmann::json v = nlohmann::json::parse(
      R"({"b":1,"a":[1.0,2.5,-0,9007199254740993,18446744073709551615],"B":null,)"
      R"("é":"x&y","A":{"z":true,"y":false},"e":{}})");
  JsonWriter w;
  w.value(v);
  EXPECT_EQ(w.str(),
            R"({"A":{"y":false,"z":true},"B":null,"a":[1,2.5,0,9007199254740992,18446744073709552000],)"
            R"("b":1,"e":{},"é":"x\u0026y"})");

  JsonWriter indented(2);
  indented.value(nlohmann::json::parse(R"({"k":[{"x":1}],"e":[]})"));
  EXPECT_EQ(indented.str(),
            "{\n  \"e\": [],\n  \"k\": [\n    {\n      \"x\": 1\n    }\n  ]\n}");
}

// Found by fuzzing: "-1e-400" was written "-0", which reads back as the
// integer 0 and is then written "0".
TEST(JsonWriterTest, ParsedZeroesAreWrittenWithoutSignSoRewritingIsStable) {
  // Each spelling parses to an integer zero or a double zero, some with a sign. Unlike
  // jsonNumber(), which writes -0.0 as "-0", value() drops the sign, so the second pass must
  // reproduce the first.
  for (const char* in : {"[-0]", "[-0.0]", "[-0e5]", "[-1e-400]", "[0.0]", "[0]"}) {
    JsonWriter w;
    w.value(nlohmann::json::parse(in));
    EXPECT_EQ(w.str(), "[0]") << in;
    JsonWriter again;
    again.value(nlohmann::json::parse(w.str()));
    EXPECT_EQ(again.str(), w.str()) << in;
  }
}

TEST(JsonWriterTest, ParsedValuesOfAnyDepthOnASmallStack) {
  // Alternating arrays and objects: 10,000 levels (the reader's limit)
  // compact; indented, 2,000 levels keep the output at a few megabytes.
  for (auto [indent, pairs] : {std::pair{0, 5000}, std::pair{2, 1000}}) {
    // The text is already in compact form, so it serves both as the input and as the expected
    // output.
    std::string text;
    for (int i = 0; i < pairs; ++i) text += "[{\"k\":";
    text += "1";
    for (int i = 0; i < pairs; ++i) text += "}]";
    // Parsing stays outside the small stack, so that only the writer's own stack use is put to the
    // test there.
    const nlohmann::json v = nlohmann::json::parse(text);
    std::string out;
    // A writer that recursed once per level would use up this stack. The result is taken out
    // through a captured reference and compared back on the normal stack.
    ASSERT_TRUE(tolva::testing::runOnSmallStack([&] {
      JsonWriter w(indent);
      w.value(v);
      out = w.take();
    }));
    if (indent == 0) {
      EXPECT_EQ(out, text);
    } else {
      // Without its white space it is the compact form (compared as text: a
      // comparison of the parsed trees would recurse).
      EXPECT_EQ(compactJson(out).value_or(""), text);
      // Each pair adds two levels of two spaces, so the innermost key of 1000 pairs stands behind
      // 4000 spaces.
      EXPECT_NE(out.find("\n" + std::string(2 * 2 * pairs, ' ') + "\"k\": 1\n"), std::string::npos);
    }
  }
}

// The name becomes part of the test's name through the generator at the end of the instantiation,
// so it must be unique and made of letters, digits or underscores.
struct CompactCase {
  const char* name;
  std::string in;
  std::string want;
};
// Parameterized test names show the case name only.
void PrintTo(const CompactCase& c, std::ostream* os) { *os << c.name; }

class CompactJsonTest : public ::testing::TestWithParam<CompactCase> {};

// Tokens are copied and not converted, which is why duplicate keys, \/ and a number too large for
// 64 bits survive. The exceptions are <, >, & and the two Unicode line separators, which are
// rewritten as escapes inside strings.
TEST_P(CompactJsonTest, KeepsTokensAsWritten) {
  const CompactCase& c = GetParam();
  Result<std::string> got = compactJson(c.in);
  // The streamed message is evaluated only if the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompactJsonTest,
    ::testing::Values(
        CompactCase{"WhiteSpaceDropped", " {\n\t\"a\" : [ 1 , 2 ] ,\r\n \"b\" : { } } ",
                    R"({"a":[1,2],"b":{}})"},
        CompactCase{"NumbersKeptAsWritten", "[1.50, -0, 1E+2, 1e-07, 100000000000000000000000]",
                    "[1.50,-0,1E+2,1e-07,100000000000000000000000]"},
        CompactCase{"KeyOrderAndDuplicatesKept", R"({"z":1,"a":2,"z":3})", R"({"z":1,"a":2,"z":3})"},
        CompactCase{"EscapesKeptAsWritten", R"(["\u00e9\/\n", "sp ace"])", R"(["\u00e9\/\n","sp ace"])"},
        CompactCase{"HtmlCharactersEscaped", R"({"<a>":"x & y"})", R"({"\u003ca\u003e":"x \u0026 y"})"},
        CompactCase{"LineSeparatorsEscaped", "\"a\u2028b\u2029c\"", R"("a\u2028b\u2029c")"},
        CompactCase{"OtherUnicodeKept", "\"é世😀\"", "\"é世😀\""},
        CompactCase{"TopLevelScalar", "  12  ", "12"},
        CompactCase{"Literals", "[true,false , null]", "[true,false,null]"}),
    [](const auto& info) { return info.param.name; });

// The messages are compared in full, so their wording is part of what is fixed here. In "01" the 0
// is already a complete number, which makes the 1 a character after the top-level value and not a
// bad digit.
TEST(CompactJsonTest, RejectsInvalidText) {
  struct {
    std::string in;
    std::string error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a":1} x)", "invalid character 'x' after top-level value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {"01", "invalid character '1' after top-level value"},
      // A literal cut short is reported at the blank that ends the input.
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"-", "invalid character ' ' in numeric literal"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"tRue", "invalid character 'R' in literal true (expecting 'r')"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\"\xff\"", "invalid UTF-8 in JSON text"},
      // A sequence cut short by the closing quote, and one by the end of input.
      {"\"a\xe2\x80\"", "invalid UTF-8 in JSON text"},
      {"[\"\xe2\x80\xa8\"", "unexpected end of JSON input"},
      // A syntax error is reported before invalid UTF-8 that comes earlier.
      {"\"\xff\" x", "invalid character 'x' after top-level value"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = compactJson(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " -> " << *got;
    EXPECT_EQ(got.error().message(), c.error) << c.in;
  }
}

// Output is appended to the caller's string as scanning goes on, so a late error must cut it back
// to its earlier length. The second input fails only at the brace after the trailing comma, when
// its long string has already been passed.
TEST(CompactJsonTest, AppendsAfterWhatIsThereAndLeavesItAsItWasOnFailure) {
  std::string out = "WAKEUP ";
  ASSERT_TRUE(appendCompactJson(out, R"({ "a" : "<b>" })").has_value());
  EXPECT_EQ(out, R"(WAKEUP {"a":"\u003cb\u003e"})");
  out = "WAKEUP ";
  EXPECT_FALSE(appendCompactJson(out, R"({"a": "long enough to be written in part", })").has_value());
  EXPECT_EQ(out, "WAKEUP ");
}

}  // namespace
}  // namespace tolva

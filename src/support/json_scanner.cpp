/*
 * Checks JSON text one byte at a time with a state machine and finds where the first value ends.
 * The state says what the next byte may be, while a stack of open objects and arrays says what a
 * comma, colon or closing bracket means once a value is over. checkJson and findFirstJsonValue
 * each feed a scanner through step() and then settle the end of input, since a number at the top
 * level has no closing byte of its own. An error stays in the scanner until reset(). The repair
 * functions at the end work on raw text, replacing ill-formed UTF-8 and unpaired surrogate escapes
 * inside strings, and leave syntax errors for the scanner.
 */
#include "support/json_scanner.h"

#include <array>

#include "support/quote.h"
#include "support/utf8.h"

namespace tolva {
namespace {

// Exactly the four blanks JSON allows; std::isspace would also accept vertical tab and form feed.
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The offending byte as it appears in error texts: 'x', '"', '\'', '\n', 'Ã'.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  utf8::append(rune, c);
  std::string q = quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

}  // namespace

void JsonScanner::reset() {
  state_ = State::kBeginValue;
  stack_.clear();
  endTop_ = false;
  error_.clear();
}

JsonScanner::Code JsonScanner::fail(unsigned char c, std::string_view context) {
  state_ = State::kError;
  error_ = "invalid character " + quoteChar(c) + " " + std::string(context);
  return kError;
}

// Callers set the next state before calling, so that fail() can still overwrite it with kError.
// The size is checked after the push: kMaxDepth open containers are accepted and one more fails.
JsonScanner::Code JsonScanner::push(unsigned char c, Parse p, Code success) {
  stack_.push_back(p);
  if (stack_.size() > kMaxDepth) return fail(c, "exceeded max depth");
  return success;
}

// A closed container is itself a finished value of its parent, hence kEndValue. With no parent
// left, the whole document is complete.
void JsonScanner::pop() {
  stack_.pop_back();
  if (stack_.empty()) {
    state_ = State::kEndTop;
    endTop_ = true;
  } else {
    state_ = State::kEndValue;
  }
}

JsonScanner::Code JsonScanner::beginValue(unsigned char c) {
  if (isSpace(c)) return kSkipSpace;
  switch (c) {
    case '{':
      state_ = State::kBeginStringOrEmpty;
      return push(c, Parse::kObjectKey, kBeginObject);
    case '[':
      state_ = State::kBeginValueOrEmpty;
      return push(c, Parse::kArrayValue, kBeginArray);
    case '"': state_ = State::kInString; return kBeginLiteral;
    case '-': state_ = State::kNeg; return kBeginLiteral;
    case '0': state_ = State::kZero; return kBeginLiteral;
    case 't': state_ = State::kT; return kBeginLiteral;
    case 'f': state_ = State::kF; return kBeginLiteral;
    case 'n': state_ = State::kN; return kBeginLiteral;
    default: break;
  }
  if (c >= '1' && c <= '9') {
    state_ = State::kOne;
    return kBeginLiteral;
  }
  return fail(c, "looking for beginning of value");
}

// Returns kEnd even after fail(), whose result is dropped on purpose: the recorded error surfaces
// as kError from the next step() or from eof().
JsonScanner::Code JsonScanner::endTop(unsigned char c) {
  // The value is complete either way; a non-blank byte is reported on the next step.
  if (!isSpace(c)) fail(c, "after top-level value");
  return kEnd;
}

// Handles the byte after a value. A number ends only when a byte that cannot belong to it arrives,
// so that same byte is also the separator: in [1,2] the comma both ends 1 and returns kArrayValue.
JsonScanner::Code JsonScanner::endValue(unsigned char c) {
  if (stack_.empty()) {
    state_ = State::kEndTop;
    endTop_ = true;
    return endTop(c);
  }
  if (isSpace(c)) {
    // The state may still be that of a number. Without this change the 2 in [1 2] would be read as
    // another digit of 1.
    state_ = State::kEndValue;
    return kSkipSpace;
  }
  switch (stack_.back()) {
    case Parse::kObjectKey:
      if (c == ':') {
        stack_.back() = Parse::kObjectValue;
        state_ = State::kBeginValue;
        return kObjectKey;
      }
      return fail(c, "after object key");
    case Parse::kObjectValue:
      if (c == ',') {
        stack_.back() = Parse::kObjectKey;
        // kBeginString rather than kBeginStringOrEmpty, so a closing brace right after a comma is
        // an error. Arrays get the same rule from kBeginValue.
        state_ = State::kBeginString;
        return kObjectValue;
      }
      if (c == '}') {
        pop();
        return kEndObject;
      }
      return fail(c, "after object key:value pair");
    case Parse::kArrayValue:
      if (c == ',') {
        state_ = State::kBeginValue;
        return kArrayValue;
      }
      if (c == ']') {
        pop();
        return kEndArray;
      }
      return fail(c, "after array element");
  }
  return fail(c, "");
}

JsonScanner::Code JsonScanner::literalByte(unsigned char c, char want, State next,
                                           std::string_view literal) {
  if (c == static_cast<unsigned char>(want)) {
    state_ = next;
    return kContinue;
  }
  return fail(c, "in literal " + std::string(literal) + " (expecting " +
                     quoteChar(static_cast<unsigned char>(want)) + ")");
}

// Length of the leading part of rest that step() would answer with kContinue without changing
// state, so those bytes can be skipped as a block. Bytes from 0x80 up count as plain. Returns 0
// outside a string and in the middle of an escape.
size_t JsonScanner::plainStringRun(std::string_view rest) const {
  if (state_ != State::kInString) return 0;
  // The bytes that end a run: a quote, a backslash, a control byte.
  static constexpr auto kEndsRun = [] {
    std::array<bool, 256> ends{};
    for (int c = 0; c < 0x20; ++c) ends[c] = true;
    ends['"'] = ends['\\'] = true;
    return ends;
  }();
  size_t n = 0;
  while (n < rest.size() && !kEndsRun[static_cast<unsigned char>(rest[n])]) ++n;
  return n;
}

JsonScanner::Code JsonScanner::step(unsigned char c) {
  switch (state_) {
    case State::kBeginValue:
      return beginValue(c);
    case State::kBeginValueOrEmpty:
      if (isSpace(c)) return kSkipSpace;
      if (c == ']') return endValue(c);
      return beginValue(c);
    case State::kBeginStringOrEmpty:
      if (isSpace(c)) return kSkipSpace;
      if (c == '}') {
        // endValue accepts a closing brace only when the top is kObjectValue, but an empty object
        // still has kObjectKey there.
        stack_.back() = Parse::kObjectValue;
        return endValue(c);
      }
      [[fallthrough]];
    case State::kBeginString:
      if (isSpace(c)) return kSkipSpace;
      if (c == '"') {
        state_ = State::kInString;
        return kBeginLiteral;
      }
      return fail(c, "looking for beginning of object key string");
    case State::kEndValue:
      return endValue(c);
    case State::kEndTop:
      return endTop(c);
    case State::kInString:
      if (c == '"') {
        state_ = State::kEndValue;
        return kContinue;
      }
      if (c == '\\') {
        state_ = State::kInStringEsc;
        return kContinue;
      }
      if (c < 0x20) return fail(c, "in string literal");
      return kContinue;
    case State::kInStringEsc:
      switch (c) {
        case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
          state_ = State::kInString;
          return kContinue;
        case 'u':
          state_ = State::kInStringEscU;
          return kContinue;
        default:
          return fail(c, "in string escape code");
      }
    case State::kInStringEscU:
    case State::kInStringEscU1:
    case State::kInStringEscU12:
    case State::kInStringEscU123:
      if (!isHex(c)) return fail(c, "in \\u hexadecimal character escape");
      // The state counts the hex digits, and the fourth leads back into the string. Whether
      // surrogates pair up is not checked here.
      state_ = state_ == State::kInStringEscU     ? State::kInStringEscU1
               : state_ == State::kInStringEscU1  ? State::kInStringEscU12
               : state_ == State::kInStringEscU12 ? State::kInStringEscU123
                                                 : State::kInString;
      return kContinue;
    case State::kNeg:
      if (c == '0') {
        state_ = State::kZero;
        return kContinue;
      }
      if (c >= '1' && c <= '9') {
        state_ = State::kOne;
        return kContinue;
      }
      return fail(c, "in numeric literal");
    case State::kOne:
      if (isDigit(c)) return kContinue;
      [[fallthrough]];
    // No digit branch here, so a leading zero ends the number: in 01 the 1 is reported as a stray
    // byte after the value.
    case State::kZero:
      if (c == '.') {
        state_ = State::kDot;
        return kContinue;
      }
      if (c == 'e' || c == 'E') {
        state_ = State::kE;
        return kContinue;
      }
      return endValue(c);
    case State::kDot:
      if (isDigit(c)) {
        state_ = State::kDot0;
        return kContinue;
      }
      return fail(c, "after decimal point in numeric literal");
    case State::kDot0:
      if (isDigit(c)) return kContinue;
      if (c == 'e' || c == 'E') {
        state_ = State::kE;
        return kContinue;
      }
      return endValue(c);
    case State::kE:
      if (c == '+' || c == '-') {
        state_ = State::kESign;
        return kContinue;
      }
      [[fallthrough]];
    case State::kESign:
      if (isDigit(c)) {
        state_ = State::kE0;
        return kContinue;
      }
      return fail(c, "in exponent of numeric literal");
    case State::kE0:
      if (isDigit(c)) return kContinue;
      return endValue(c);
    case State::kT: return literalByte(c, 'r', State::kTr, "true");
    case State::kTr: return literalByte(c, 'u', State::kTru, "true");
    case State::kTru: return literalByte(c, 'e', State::kEndValue, "true");
    case State::kF: return literalByte(c, 'a', State::kFa, "false");
    case State::kFa: return literalByte(c, 'l', State::kFal, "false");
    case State::kFal: return literalByte(c, 's', State::kFals, "false");
    case State::kFals: return literalByte(c, 'e', State::kEndValue, "false");
    case State::kN: return literalByte(c, 'u', State::kNu, "null");
    case State::kNu: return literalByte(c, 'l', State::kNul, "null");
    case State::kNul: return literalByte(c, 'l', State::kEndValue, "null");
    case State::kError:
      return kError;
  }
  return kError;
}

JsonScanner::Code JsonScanner::eof() {
  if (!error_.empty()) return kError;
  if (endTop_) return kEnd;
  // A blank ends a pending number, so 12 is complete here. It can also provoke an error of its
  // own, as after tr, and that text is then kept; an open string or container gets the general
  // message below.
  step(' ');
  if (endTop_) return kEnd;
  if (error_.empty()) {
    state_ = State::kError;
    error_ = "unexpected end of JSON input";
  }
  return kError;
}

Status checkJson(std::string_view text) {
  JsonScanner scanner;
  for (char ch : text) {
    // kEnd does not stop the loop, because blanks may follow the value. If the very last byte is
    // the stray one, step() still returns kEnd and eof() reports it.
    if (scanner.step(static_cast<unsigned char>(ch)) == JsonScanner::kError)
      return fail(scanner.error());
  }
  if (scanner.eof() == JsonScanner::kError) return fail(scanner.error());
  return ok();
}

Result<size_t> findFirstJsonValue(std::string_view text) {
  JsonScanner scanner;
  for (size_t i = 0; i < text.size(); ++i) {
    switch (scanner.step(static_cast<unsigned char>(text[i]))) {
      case JsonScanner::kEnd:
        // The byte at i only showed that the value was over and is not part of it: for "12 x" the
        // result is 2. An error recorded for that byte is ignored.
        return i;
      case JsonScanner::kEndObject:
      case JsonScanner::kEndArray:
        // A closing bracket belongs to the value, hence i + 1, but only the outermost one ends it.
        if (scanner.endTop()) return i + 1;
        break;
      case JsonScanner::kError:
        return fail(scanner.error());
      default:
        break;
    }
  }
  if (scanner.step(' ') == JsonScanner::kEnd) return text.size();
  for (char ch : text) {
    if (!isSpace(static_cast<unsigned char>(ch))) return fail("unexpected EOF");
  }
  return fail("EOF");
}

// May say yes needlessly, for valid UTF-8 or for an escaped backslash followed by u; the cost is
// only a copy equal to the input.
bool mayNeedRepair(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) return true;
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == 'u') return true;
  }
  return false;
}

std::string repairJsonText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  // Value of the four hex digits at the offset, or -1 if they are cut short or malformed. Setting
  // bit 0x20 lowers the letter: F becomes f, giving 15.
  auto hex4 = [&](size_t at) -> int {
    if (at + 4 > text.size()) return -1;
    int v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[k]);
      if (!isHex(c)) return -1;
      v = v * 16 + (isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  };
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!inString) {  // bytes between tokens are left for the scanner to judge
      if (c == '"') inString = true;
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const utf8::Rune r = utf8::decode(text.substr(i));
      if (r.width == 0) {
        utf8::append(out, utf8::kReplacement);
        ++i;
      } else {
        out.append(text.substr(i, r.width));
        i += r.width;
      }
      continue;
    }
    if (c == '"') {
      inString = false;
      out += '"';
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (text[i + 1] != 'u') {
      // Both bytes go together, so an escaped quote does not end the string and the second
      // backslash of a pair does not start a new escape.
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    const int unit = hex4(i + 2);
    if (unit < 0xD800 || unit > 0xDFFF) {  // also: malformed escape, left to the scanner
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (unit <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      const int low = hex4(i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
    }
    out += "\\ufffd";
    i += 6;
  }
  return out;
}

}  // namespace tolva

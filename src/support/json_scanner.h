// A byte-at-a-time JSON syntax scanner: validates text against the JSON grammar
// and classifies each byte, so that callers can compact, re-indent or find the
// end of the first value without building a tree. Error texts read like
// "invalid character 'x' looking for beginning of value".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace tolva {

class JsonScanner {
 public:
  enum Code {
    kContinue,      // byte inside a literal (string, number, true/false/null)
    kBeginLiteral,  // first byte of a literal
    kBeginObject,   // '{'
    kObjectKey,     // ':' after a key
    kObjectValue,   // ',' after a member
    kEndObject,     // '}'
    kBeginArray,    // '['
    kArrayValue,    // ',' after an element
    kEndArray,      // ']'
    kSkipSpace,     // white space between tokens
    kEnd,           // the top-level value ended before this byte
    kError,         // the text is not JSON; see error()
  };

  static constexpr size_t kMaxDepth = 10000;

  JsonScanner() { reset(); }
  void reset();
  Code step(unsigned char c);
  // End of input: kEnd when one complete top-level value was seen, else kError.
  Code eof();
  // True once the parse stack is empty after a complete top-level value.
  bool endTop() const { return endTop_; }
  const std::string& error() const { return error_; }
  // How many bytes at the start of `rest` step() would take inside a string
  // with nothing to report (none a quote, a backslash or a control byte), so
  // that a caller may pass over them at once. 0 outside a string.
  size_t plainStringRun(std::string_view rest) const;

 private:
  enum class State {
    kBeginValue, kBeginValueOrEmpty, kBeginStringOrEmpty, kBeginString, kEndValue, kEndTop,
    kInString, kInStringEsc, kInStringEscU, kInStringEscU1, kInStringEscU12, kInStringEscU123,
    kNeg, kOne, kZero, kDot, kDot0, kE, kESign, kE0,
    kT, kTr, kTru, kF, kFa, kFal, kFals, kN, kNu, kNul, kError,
  };
  enum class Parse { kObjectKey, kObjectValue, kArrayValue };

  Code beginValue(unsigned char c);
  Code endValue(unsigned char c);
  Code endTop(unsigned char c);
  Code push(unsigned char c, Parse p, Code success);
  void pop();
  Code fail(unsigned char c, std::string_view context);
  Code literalByte(unsigned char c, char want, State next, std::string_view literal);

  State state_ = State::kBeginValue;
  std::vector<Parse> stack_;
  bool endTop_ = false;
  std::string error_;
};

// Validates `text` as exactly one JSON value (white space around it allowed).
// Errors: the scanner's, or "unexpected end of JSON input".
Status checkJson(std::string_view text);

// Finds the first JSON value in `text` the way a stream decoder reads it:
// leading white space is skipped and whatever follows the value is left alone.
// Returns the offset just past the value. Errors: "EOF" for empty or all-blank
// text, "unexpected EOF" for a value cut short, or the scanner's error.
Result<size_t> findFirstJsonValue(std::string_view text);

// Repairs strings before decoding: inside a string, every byte that is not
// part of valid UTF-8 becomes U+FFFD, and a \u escape of an unpaired UTF-16
// surrogate becomes \ufffd. Valid JSON stays valid; invalid JSON stays invalid.
std::string repairJsonText(std::string_view text);
// False when repairJsonText would give `text` back unchanged because there is
// nothing it could repair: no byte beyond ASCII and no \u escape.
bool mayNeedRepair(std::string_view text);

}  // namespace tolva

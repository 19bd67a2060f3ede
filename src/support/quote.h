// Quoting text for error and log lines: a double-quoted literal with backslash
// escapes, so that any text (control bytes, invalid UTF-8) shows on one line.
// Comments that describe such texts write the quoted part as %q.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolva {

// Quotes `s`: \a \b \f \n \r \t \v \\ \" escapes,
// other control bytes and DEL as \xNN, invalid UTF-8 bytes as \xNN, non-printable
// runes as \uNNNN / \UNNNNNNNN, printable runes (ASCII and beyond) kept as they are.
std::string quote(std::string_view s);

// At most this many bytes of a field that came from outside go into a log line.
inline constexpr std::size_t kLogFieldBytes = 256;

// quote() of at most `max` bytes of `s`, cut at a character boundary. A text
// that was cut is followed by "... (N bytes)" with its whole length.
std::string quoteCut(std::string_view s, std::size_t max = kLogFieldBytes);

// A field for a "key=value" log line: `s` as it is when it is a plain word
// (printable, no blank, double quote or backslash, at most `max` bytes; the
// empty text too), otherwise quoteCut(s, max). Branch names and status words
// read as before; anything that could break the line or pose as another
// field shows as a quoted literal.
std::string logWord(std::string_view s, std::size_t max = kLogFieldBytes);

}  // namespace tolva

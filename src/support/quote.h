// Quoting text for error and log lines: a double-quoted literal with backslash
// escapes, so that any text (control bytes, invalid UTF-8) shows on one line.
// Comments that describe such texts write the quoted part as %q.
#pragma once

#include <string>
#include <string_view>

namespace tolva {

// Quotes `s`: \a \b \f \n \r \t \v \\ \" escapes,
// other control bytes and DEL as \xNN, invalid UTF-8 bytes as \xNN, non-printable
// runes as \uNNNN / \UNNNNNNNN, printable runes (ASCII and beyond) kept as they are.
std::string quote(std::string_view s);

}  // namespace tolva

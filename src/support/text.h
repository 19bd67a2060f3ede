// White space as the program's text rules see it: ASCII blanks and line
// breaks plus the Unicode space characters (NEL, NBSP, the U+2000 block, ...).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolva {

// The byte length of the white-space character that starts at `pos`, or 0
// when the character there is not white space (or `pos` is at the end).
std::size_t spaceLengthAt(std::string_view text, std::size_t pos);

// `text` without white space at either end. Bytes that are not valid UTF-8
// are never white space.
std::string_view trimSpace(std::string_view text);

// ASCII letters compared without regard to case (header names, tokens).
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// ASCII letters in the other case; every other byte stays as it is, whatever
// the locale.
char lowerCase(char c);
char upperCase(char c);

// `text` with its ASCII letters in lower case.
std::string lowerCase(std::string text);

// The pieces of `text` between each `separator`, empty ones included: "a//b/"
// gives "a", "", "b", "". They point into `text`.
std::vector<std::string_view> splitOn(std::string_view text, char separator);

// The value of a hexadecimal digit (either case), or -1 for any other byte.
int hexDigitValue(char c);

}  // namespace tolva

// The one reader of integers in text: an optional sign, an optional base
// prefix, digits, and whether the magnitude fits. Each caller picks the syntax
// it accepts and turns the outcome into its own error text; the whole text
// must be the number (integer_scan finds the number's token first).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace tolva {

struct IntegerSyntax {
  std::string_view signs = "+-";
  // 0x/0X (base 16), 0o/0O (8) and 0b/0B (2) when at least one more character
  // follows, else a leading 0 followed by more characters (8). Without them
  // every number is decimal and leading zeros are just zeros.
  bool basePrefixes = false;
  // "_" between digits ("1_000", "0x_ff"); a base prefix counts as a digit.
  bool underscores = false;
};

struct ParsedInteger {
  bool negative = false;
  uint64_t magnitude = 0;
};

enum class IntegerError {
  kSyntax,    // not a number in the syntax asked for
  kTooLarge,  // well formed, but the magnitude needs more than 64 bits
};

std::expected<ParsedInteger, IntegerError> parseInteger(std::string_view text,
                                                        const IntegerSyntax& syntax = {});

// The value, when it fits a signed 64-bit integer.
std::optional<int64_t> toInt64(const ParsedInteger& number);

// parseInteger, then toInt64; nullopt for every failure.
std::optional<int64_t> parseInt64(std::string_view text, const IntegerSyntax& syntax = {});

}  // namespace tolva

// The error of the SQL parser itself: a tokenizer error, a grammar error, or
// the nesting limit. Messages name what was expected and where.
#pragma once

#include <string>

namespace viduvurar::sql::parser {

struct ParserError {
  enum class Kind : uint8_t { Tokenizer, Parser, RecursionLimit };
  Kind kind = Kind::Parser;
  std::string message;

  static ParserError recursion_limit() { return {Kind::RecursionLimit, "recursion limit exceeded"}; }
  // The text shown after "sql parser error: ".
  const std::string& text() const { return message; }
  bool operator==(const ParserError&) const = default;
};

// "line L, column C" (both 1-based, columns in bytes) of a byte offset.
std::string describe_position(std::string_view source, size_t offset);

}  // namespace viduvurar::sql::parser

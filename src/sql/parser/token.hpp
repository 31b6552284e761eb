// Tokens of the SQL tokenizer. A token is a kind, a keyword code for words and
// a byte range of the source text; no token owns memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/parser/keywords.hpp"
#include "sql/parser/parser_error.hpp"

namespace viduvurar::sql::parser {

enum class Tok : uint8_t {
  Eof,
  Word,         // unquoted identifier or keyword
  QuotedIdent,  // "..." (or `...` in the generic dialect)
  Number,
  String,        // '...'
  DollarString,  // $tag$...$tag$
  EString,       // E'...'
  NString,       // N'...'
  XString,       // X'...'
  BString,       // B'...'
  UString,       // U&'...'
  Placeholder,   // $1, $name
  Op,            // a run of operator characters
  LParen,
  RParen,
  LBracket,
  RBracket,
  LBrace,  // { of dictionary and MAP literals
  RBrace,
  Comma,
  Semicolon,
  Dot,
  Colon,
  DoubleColon,
  ColonEquals,
};

struct Token {
  Tok kind = Tok::Eof;
  Kw kw = Kw::None;  // for Word tokens
  uint32_t offset = 0;
  uint32_t len = 0;
};

enum class Dialect : uint8_t {
  // The system's own dialect: PostgreSQL rules plus the vector and time-zone
  // operators; backquotes are operator characters.
  Reduvez,
  // The permissive fallback: backquotes quote identifiers; no dialect
  // operators beyond the PostgreSQL ones.
  Generic,
};

// Splits `source` into tokens (comments and whitespace dropped); the last
// token is Eof at the end of the text.
Result<std::vector<Token>, ParserError> tokenize(std::string_view source, Dialect dialect);

// Content of a quoted token with its quote doubling undone ('' -> ', "" -> ").
// A string constant continued over a line break (several quoted parts in one
// String token) gives its parts joined.
std::string unquote_token(std::string_view source, const Token& t);

}  // namespace viduvurar::sql::parser

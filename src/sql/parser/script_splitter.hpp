// Lexical scanning of SQL scripts: splitting at semicolons outside quotes,
// dollar-quoted strings, comments and trigger bodies, and the text rewrite
// that removes a trailing WITH NO DATA from CREATE MATERIALIZED VIEW.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace viduvurar::sql::parser {

struct ScriptPiece {
  size_t begin = 0;  // byte range of one statement, without its semicolon
  size_t end = 0;
};

// The statement pieces of `script`: each non-blank stretch between splitting
// semicolons. A semicolon splits only outside string literals, quoted
// identifiers, dollar-quoted strings, comments and the BEGIN ... END body of
// a CREATE TRIGGER.
std::vector<ScriptPiece> split_script(std::string_view script);

struct MatviewRewrite {
  std::string text;
  // One flag per CREATE MATERIALIZED VIEW statement, in text order: true when
  // a trailing WITH NO DATA was removed from it.
  std::vector<bool> no_data_flags;
};

MatviewRewrite rewrite_matview_syntax(std::string_view script);

}  // namespace viduvurar::sql::parser

// When gathered statement text is complete, one rule for every reader of
// SQL lines (the interactive and piped loops, the start-up file, `.read`
// and the editor helper's validation):
//
//   The text, trimmed of Unicode white space, is scanned for quotes: a
//   single quote opens or closes a string unless a double-quoted stretch is
//   open, a double quote opens or closes a quoted name unless a string is
//   open. (A doubled quote closes and reopens, so it balances; a backslash
//   is an ordinary character, as in the SQL lexer.) The text is complete
//   when no quote is open and its last character is ";". Comments are not
//   recognised: text after the final ";" keeps it incomplete.
#pragma once

#include <string_view>

namespace viduvurar::cli {

// The rule above on text already trimmed.
bool quotes_closed_with_semicolon(std::string_view trimmed) noexcept;

// The loops' test: empty text is not complete.
bool is_statement_complete(std::string_view text) noexcept;

// The editor helper's test: empty text and text beginning with "." (a
// dot-command) are complete.
bool validate_input(std::string_view text) noexcept;

}  // namespace viduvurar::cli

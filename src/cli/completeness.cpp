/*
 * Decides whether gathered SQL text is ready to run: the two entry points trim it, then share one
 * quote scan, and differ on empty text and dot-commands.
 */
#include "cli/completeness.hpp"

#include "sql/types/text_util.hpp"

namespace viduvurar::cli {

bool quotes_closed_with_semicolon(std::string_view trimmed) noexcept {
  bool in_single = false;
  bool in_double = false;
  for (char c : trimmed) {
    if (c == '\'' && !in_double) {
      in_single = !in_single;
    } else if (c == '"' && !in_single) {
      in_double = !in_double;
    }
  }
  // The emptiness test must precede back(). "select 'a;" ends in a semicolon but leaves in_single
  // set, so it stays incomplete.
  return !in_single && !in_double && !trimmed.empty() && trimmed.back() == ';';
}

bool is_statement_complete(std::string_view text) noexcept {
  const std::string_view t = sql::trim_unicode_white_space(text);
  return !t.empty() && quotes_closed_with_semicolon(t);
}

bool validate_input(std::string_view text) noexcept {
  const std::string_view t = sql::trim_unicode_white_space(text);
  if (t.empty() || t.front() == '.') return true;
  return quotes_closed_with_semicolon(t);
}

}  // namespace viduvurar::cli

// The structural debug form shared by values, types, errors and the syntax
// trees: quoted strings with escapes, and the small helpers that build
// `Name(...)` and `Name { field: value }` renderings. The form is part of the
// behaviour (the planner orders commutative operands by it), so it must be
// deterministic.
#pragma once

#include <string>
#include <string_view>

namespace viduvurar::sql {

// Appends `text` between double quotes. Backslash and double quote are
// escaped; tab, CR, LF and NUL become \t \r \n \0; other control characters,
// characters Unicode does not class as printable, and grapheme-extending marks
// become \u{h} (lower-case hex). Invalid UTF-8 bytes are shown as \u{fffd}.
void append_debug_string(std::string& out, std::string_view text);

inline std::string debug_string(std::string_view text) {
  std::string out;
  append_debug_string(out, text);
  return out;
}

}  // namespace viduvurar::sql

// The shell's helper for the line editor: colours the edited line, offers
// completions (dot-command names, SQL keywords, table and column names),
// validates input with the shell's completeness rule, and leaves hints to
// the history.
//
// Colours: a line whose first byte is "." is bold yellow as a whole;
// otherwise a single-quoted string (to the next single quote, or the end)
// is green, a number (an ASCII digit, then digits and ".") cyan, and a word
// (a letter or "_", then word characters) that is one of the 68 keywords
// (ASCII case-insensitive) bold blue. The error label of the loop is bold
// red (`kErrorLabel`).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/editor/edit_core.hpp"

namespace viduvurar::cli {

// The 68 keywords offered and coloured, in completion order.
std::span<const std::string_view> sql_keywords();
// The 26 dot-commands offered for completion (".upgrade" is not among them).
std::span<const std::string_view> dot_command_names();

// "Error:" in bold red.
inline constexpr std::string_view kErrorLabel = "\x1b[1m\x1b[31mError:\x1b[39m\x1b[0m";

class ShellHelper final : public EditorHelper {
 public:
  std::string highlight(std::string_view line) const override;
  CompletionResult complete(std::string_view line, std::size_t cursor) const override;

  // The completion vocabulary, which the loop replaces after each change.
  std::vector<std::string> tables;
  std::vector<std::string> columns;
};

}  // namespace viduvurar::cli

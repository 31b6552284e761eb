// The text of one statement's result in the shell's output mode.
//
//   row count n   "{n} row(s) affected" when `changes` is on, else nothing
//   nothing       nothing; so is a result without columns and rows
//   rows          box / table: a bordered table and "(N rows)" ("(1 row)")
//                 csv: header line (when `headers`), one line per row
//                 json: a pretty array of objects, members in byte order of
//                       their names (a repeated name keeps the later value;
//                       a value without a column is named "?"); "[]" for no rows
//                 line: "name = value" lines, names right-aligned, an empty
//                       line between rows
//
// The text has no final line feed; an empty text means nothing is printed.
// Result text never carries terminal escape sequences.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "cli/settings.hpp"
#include "sql/connection/execution_result.hpp"

namespace viduvurar::cli {

// `terminal_width`: the width box and table modes fit into.
std::string format_result(const connection::ExecutionResult& result, const ShellSettings& settings,
                          std::optional<std::size_t> terminal_width);
// The same with the width of the terminal on standard output, if it is one.
std::string format_result(const connection::ExecutionResult& result, const ShellSettings& settings);

}  // namespace viduvurar::cli

// Running statements for the shell: gathering lines into statements, and
// running one statement with its result printed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "cli/settings.hpp"
#include "common/result.hpp"
#include "sql/connection/connection.hpp"
#include "sql/error.hpp"

namespace viduvurar::cli {

// Statement text gathered line by line. Lines are joined with a line feed,
// so a "--" comment ends where its line ends and a literal spread over lines
// keeps its line breaks.
class PendingStatement {
 public:
  bool empty() const noexcept { return text_.empty(); }
  // Appends a line; true when the text is now a complete statement.
  bool add(std::string_view line);
  // The text trimmed of white space; the buffer is emptied.
  std::string take();
  void clear() noexcept { text_.clear(); }

 private:
  std::string text_;
};

// The next line of a text (up to a line feed, a carriage return before it
// removed); `rest` moves past it. No empty line follows a final line feed.
std::string_view next_line(std::string_view& rest);

// The monotonic time since construction, as the "Run Time:" line shows it.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double seconds() const;

 private:
  std::chrono::steady_clock::time_point start_;
};
std::string run_time_line(double seconds);  // "Run Time: {:.3}s"

// Runs the text on the connection and renders its result (the empty text
// when nothing is printed).
Result<std::string, sql::SqlError> execute_and_format(connection::Connection& connection, std::string_view text,
                                                      const ShellSettings& settings);

// One statement of the interactive or piped loop: an error goes to standard
// error as "Error: {}" ("Error:" in bold red when `settings.color`); the
// result and, when `timer` is on, the run time go through write_output;
// a failed write is reported as "Error writing output: {}". True when the
// statement ran and everything was written.
bool run_statement(connection::Connection& connection, std::string_view text, const ShellSettings& settings);

}  // namespace viduvurar::cli

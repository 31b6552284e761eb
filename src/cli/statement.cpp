/*
 * Gathers input lines into statements and runs them with their output and errors printed. Callers
 * feed PendingStatement line by line and pass the text from take() to run_statement, which times
 * the work around execute_and_format and reports success as a bool, so that loops can go on after
 * a failure.
 */
#include "cli/statement.hpp"

#include <fmt/format.h>

#include "cli/completeness.hpp"
#include "cli/formatter.hpp"
#include "cli/helper.hpp"
#include "cli/output.hpp"
#include "sql/connection/text_execution.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::cli {

bool PendingStatement::add(std::string_view line) {
  text_ += line;
  text_ += '\n';
  // Tests all the text gathered so far, since a quote opened on an earlier line decides how this
  // one reads. The text stays in the buffer until take() or clear().
  return is_statement_complete(text_);
}

std::string PendingStatement::take() {
  // The trimmed view points into text_, so it is copied before text_ is cleared.
  std::string out(sql::trim_unicode_white_space(text_));
  text_.clear();
  return out;
}

std::string_view next_line(std::string_view& rest) {
  const std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  // Without a line feed the whole rest is the line and nothing remains: "a\r\nb" gives "a", then
  // "b", and then rest is empty.
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

double Stopwatch::seconds() const {
  const auto now = std::chrono::steady_clock::now();
  if (now < start_) return 0.0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count();
  // Whole seconds and the remainder are converted apart: 2,500,000,000 ns gives 2 + 0.5.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

std::string run_time_line(double seconds) { return fmt::format("Run Time: {:.3f}s", seconds); }

Result<std::string, sql::SqlError> execute_and_format(connection::Connection& connection, std::string_view text,
                                                      const ShellSettings& settings) {
  const connection::ExecutionResult result = VIDU_TRY(connection::execute_sql(connection, text));
  return format_result(result, settings);
}

bool run_statement(connection::Connection& connection, std::string_view text, const ShellSettings& settings) {
  // Started before execution and read after the result is written, so the time shown covers
  // running, rendering and output.
  const Stopwatch watch;
  auto rendered = execute_and_format(connection, text, settings);
  if (!rendered.ok()) {
    const std::string message = rendered.error().message();
    print_error(settings.color ? fmt::format("{} {}", kErrorLabel, message) : fmt::format("Error: {}", message));
    return false;
  }
  if (!rendered->empty()) {
    if (auto failed = write_output(settings, *rendered)) {
      print_error(fmt::format("Error writing output: {}", failed->message()));
      return false;
    }
  }
  if (settings.timer) {
    if (auto failed = write_output(settings, run_time_line(watch.seconds()))) {
      print_error(fmt::format("Error writing output: {}", failed->message()));
      return false;
    }
  }
  return true;
}

}  // namespace viduvurar::cli

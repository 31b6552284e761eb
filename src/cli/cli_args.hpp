// The shell's command line: "reduvez [OPTIONS] [DATABASE] [SQL]".
//
// Options (long forms only, each at most once; a value comes as the next
// argument or after "="; flags take none): --create, --passphrase VALUE,
// --mode VALUE (default "box"), --header VALUE (default "on"),
// --null-value VALUE (default "NULL"), --no-color, --init PATH, --cmd TEXT;
// -h/--help and -V/--version. "--" ends the options. An argument that begins
// with "-" (other than "-" itself) is never taken as an option's value.
//
// A failure gives the report, on standard error, exit code 2:
//
//   error: {message}
//   <blank>
//   Usage: {program} [OPTIONS] [DATABASE] [SQL]
//   <blank>
//   For more information, try '--help'.
//
// with the messages "unexpected argument '{}' found", "a value is required
// for '{}' but none was supplied", "the argument '{}' cannot be used
// multiple times" and "unexpected value '{}' for '{}' found; no more were
// expected". {program} is the file name of the first argument.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>

namespace viduvurar::cli {

struct Cli {
  std::optional<std::string> database;
  std::optional<std::string> sql;
  bool create = false;
  std::optional<std::string> passphrase;
  std::string mode = "box";
  std::string header = "on";
  std::string null_value = "NULL";
  bool no_color = false;
  std::optional<std::string> init;
  std::optional<std::string> cmd;
};

// What parsing ends in: the options, or a text to print and an exit code
// (help and version on standard output with 0, a report on standard error
// with 2).
struct CliExit {
  std::string text;
  int code = 0;
  bool to_stderr = false;
};

std::variant<Cli, CliExit> parse_cli(std::span<const std::string> args);

inline constexpr std::string_view kShellVersionLine = "reduvez 2.7.0\n";

}  // namespace viduvurar::cli

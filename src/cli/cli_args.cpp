/*
 * Parses the shell's arguments in one pass from left to right. Each argument is either a
 * positional (database, then SQL) or an option looked up in a fixed table, whose index then
 * selects the field to fill. The first error, or the first request for help or version, ends the
 * parse with a text and an exit code, and later arguments are not looked at. Option values are
 * stored as given, without checking that a mode or header setting is a known one.
 */
#include "cli/cli_args.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <string_view>

namespace viduvurar::cli {

namespace {

struct OptionSpec {
  std::string_view name;        // without the dashes
  std::string_view value_name;  // empty for a flag
};

// In the order of the record's fields.
constexpr OptionSpec kOptions[] = {
    {"create", ""},   {"passphrase", "PASSPHRASE"}, {"mode", "MODE"}, {"header", "HEADER"},
    {"null-value", "NULL_VALUE"}, {"no-color", ""}, {"init", "INIT"}, {"cmd", "CMD"},
};
// Sizes the `seen` array and also serves as the "not found" index in parse_cli.
constexpr std::size_t kOptionCount = std::size(kOptions);

std::string program_name(std::span<const std::string> args) {
  if (args.empty()) return "reduvez";
  const std::string name = std::filesystem::path(args[0]).filename().string();
  // A path ending in a slash has no file name, so the argument is then used whole.
  return name.empty() ? args[0] : name;
}

std::string usage_line(const std::string& program) {
  return fmt::format("Usage: {} [OPTIONS] [DATABASE] [SQL]", program);
}

CliExit failure(const std::string& program, const std::string& message) {
  return CliExit{fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage_line(program)),
                 2, true};
}

// Gives the form used in error messages: "--create" for a flag, "--mode <MODE>" for an option with
// a value.
std::string display(const OptionSpec& o) {
  if (o.value_name.empty()) return fmt::format("--{}", o.name);
  return fmt::format("--{} <{}>", o.name, o.value_name);
}

// The option list and defaults are written out by hand and must be kept in step with kOptions and
// the initial values in Cli. The text is a format string, so a literal brace added to it has to be
// doubled.
std::string help_text(const std::string& program) {
  return fmt::format(
      "Interactive SQL shell for Reduvez encrypted database\n"
      "\n"
      "{}\n"
      "\n"
      "Arguments:\n"
      "  [DATABASE]  Path to database file\n"
      "  [SQL]       SQL to execute (non-interactive mode)\n"
      "\n"
      "Options:\n"
      "      --create                   Create a new database\n"
      "      --passphrase <PASSPHRASE>  Passphrase (prompted if omitted)\n"
      "      --mode <MODE>              Output mode: box, table, csv, json, line [default: box]\n"
      "      --header <HEADER>          Show column headers [default: on]\n"
      "      --null-value <NULL_VALUE>  NULL display string [default: NULL]\n"
      "      --no-color                 Disable colors\n"
      "      --init <INIT>              Read/execute commands from FILE on startup\n"
      "      --cmd <CMD>                Execute TEXT before interactive input\n"
      "  -h, --help                     Print help\n"
      "  -V, --version                  Print version\n",
      usage_line(program));
}

// A lone "-" and an empty string pass as values, while "-5" does not; such a value has to be
// attached, as in --null-value=-5.
bool takes_no_value(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

// Indexes 0 and 5 are missing because those options are flags, which parse_cli sets itself.
void store(Cli& cli, std::size_t option, std::string value) {
  switch (option) {
    case 1: cli.passphrase = std::move(value); break;
    case 2: cli.mode = std::move(value); break;
    case 3: cli.header = std::move(value); break;
    case 4: cli.null_value = std::move(value); break;
    case 6: cli.init = std::move(value); break;
    case 7: cli.cmd = std::move(value); break;
    default: break;
  }
}

}  // namespace

std::variant<Cli, CliExit> parse_cli(std::span<const std::string> args) {
  const std::string program = program_name(args);
  Cli cli;
  bool seen[kOptionCount] = {};
  std::size_t positionals = 0;
  bool options_ended = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // After "--" even "-x" is a positional; before it, "-" and the empty string are too.
    if (options_ended || arg == "-" || arg.empty() || arg.front() != '-') {
      if (positionals == 0) {
        cli.database = arg;
      } else if (positionals == 1) {
        cli.sql = arg;
      } else {
        return failure(program, fmt::format("unexpected argument '{}' found", arg));
      }
      ++positionals;
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg == "-h") return CliExit{help_text(program), 0, false};
    if (arg == "-V") return CliExit{std::string(kShellVersionLine), 0, false};
    // Short options are matched whole, so a cluster such as "-hV" is refused.
    if (!arg.starts_with("--")) return failure(program, fmt::format("unexpected argument '{}' found", arg));

    // Splits at the first "=": in "--mode=csv" it is at index 6, so the name is the 4 characters
    // from index 2 and the value is "csv". "--cmd=a=b" keeps "a=b", and "--mode=" supplies an
    // empty value, which differs from no value.
    const std::size_t eq = arg.find('=');
    const std::string_view name = std::string_view(arg).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const bool has_inline = eq != std::string::npos;
    const std::string_view inline_value = has_inline ? std::string_view(arg).substr(eq + 1) : std::string_view();
    if (name == "help" || name == "version") {
      if (has_inline) {
        return failure(program,
                       fmt::format("unexpected value '{}' for '--{}' found; no more were expected", inline_value, name));
      }
      if (name == "help") return CliExit{help_text(program), 0, false};
      return CliExit{std::string(kShellVersionLine), 0, false};
    }
    std::size_t option = kOptionCount;
    for (std::size_t k = 0; k < kOptionCount; ++k) {
      // Only the full name matches; abbreviations are not accepted.
      if (kOptions[k].name == name) option = k;
    }
    if (option == kOptionCount) return failure(program, fmt::format("unexpected argument '--{}' found", name));
    const OptionSpec& spec = kOptions[option];
    // Tested before the value is looked for, so a repeated option is reported as repeated even
    // when its value is missing too.
    if (seen[option]) {
      return failure(program, fmt::format("the argument '{}' cannot be used multiple times", display(spec)));
    }
    seen[option] = true;
    if (spec.value_name.empty()) {
      if (has_inline) {
        return failure(program,
                       fmt::format("unexpected value '{}' for '--{}' found; no more were expected", inline_value, name));
      }
      if (option == 0) cli.create = true;
      if (option == 5) cli.no_color = true;
      continue;
    }
    if (has_inline) {
      store(cli, option, std::string(inline_value));
      continue;
    }
    if (i + 1 >= args.size() || takes_no_value(args[i + 1])) {
      return failure(program, fmt::format("a value is required for '{}' but none was supplied", display(spec)));
    }
    // Advancing the index consumes the value, so the loop does not go on to read it as a
    // positional.
    store(cli, option, args[++i]);
  }
  return cli;
}

}  // namespace viduvurar::cli

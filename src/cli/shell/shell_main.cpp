/*
 * Turns the command-line arguments into a shell session and an exit code. shell_main goes through
 * fixed stages that return early on failure: parsing, passphrase, database, settings, and then one
 * of three ways to run, chosen by whether SQL was given and whether standard input is a terminal.
 * The interactive loop takes over the database and the passphrase, while the other two ways work
 * from the database and settings alone.
 */
#include "cli/shell/shell_main.hpp"

#include <fmt/format.h>

#include <memory>

#include "cli/cli_args.hpp"
#include "cli/editor/passphrase_prompt.hpp"
#include "cli/editor/terminal.hpp"
#include "cli/output.hpp"
#include "cli/shell/repl.hpp"
#include "cli/statement.hpp"
#include "common/secret.hpp"
#include "storage/db/open.hpp"

namespace viduvurar::cli {

namespace {

// Zeroes the whole buffer and not just the current text, since a longer earlier text may have left
// bytes beyond the present end. clear() alone would reset the length and leave the characters in
// memory.
void wipe(std::string& s) {
  secure_zero(s.data(), s.capacity());
  s.clear();
}

}  // namespace

std::uint32_t shell_main(std::vector<std::string> args) {
  auto parsed = parse_cli(args);
  // The arguments may hold the passphrase, so they are zeroed as soon as parsing is done; nothing
  // below may read args.
  for (std::string& a : args) wipe(a);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    [[maybe_unused]] auto ignored = exit->to_stderr ? write_stderr(exit->text) : write_stdout(exit->text);
    return static_cast<std::uint32_t>(exit->code);
  }
  Cli cli = std::move(std::get<Cli>(parsed));

  if (!cli.database) {
    if (cli.passphrase) wipe(*cli.passphrase);
    print_error("Error: database path is required");
    print_error("Usage: reduvez [OPTIONS] <DATABASE> [SQL]");
    return 1;
  }
  const std::string path = *cli.database;

  SecretBytes passphrase;
  if (cli.passphrase) {
    passphrase = SecretBytes(cli.passphrase->data(), cli.passphrase->size());
    wipe(*cli.passphrase);
    cli.passphrase.reset();
  } else if (is_terminal(0)) {
    auto entered = prompt_passphrase("Enter passphrase: ");
    if (!entered.ok()) {
      print_error(fmt::format("Error reading passphrase: {}", entered.error().message()));
      return 1;
    }
    passphrase = std::move(*entered);
  } else {
    print_error("Error: passphrase required (use --passphrase in non-interactive mode)");
    return 1;
  }

  std::shared_ptr<storage::Database> database;
  {
    storage::DatabaseBuilder builder{std::filesystem::path(path)};
    builder.passphrase(passphrase.span());
    auto opened = cli.create ? storage::create_database(std::move(builder)) : storage::open_database(std::move(builder));
    if (!opened.ok()) {
      print_error(fmt::format("{}: {}", cli.create ? "Error creating database" : "Error opening database",
                              opened.error().message()));
      return 1;
    }
    database = std::move(*opened);
  }

  const std::optional<OutputMode> mode = parse_output_mode(cli.mode);
  if (!mode) {
    print_error(fmt::format("Error: unknown output mode '{}'. Use: box, table, csv, json, line", cli.mode));
    return 1;
  }

  // SQL on the command line rules out interactive mode even on a terminal, and colour with it.
  const bool interactive_input = !cli.sql && is_terminal(0);
  ShellSettings settings;
  settings.null_value = cli.null_value;
  // Any value other than "off" shows the headers.
  settings.headers = cli.header != "off";
  settings.color = interactive_input && !cli.no_color;
  settings.mode = *mode;

  if (cli.sql) {
    auto opened = connection::Connection::open(database);
    if (!opened.ok()) {
      print_error(fmt::format("Error: {}", opened.error().message()));
      return 1;
    }
    std::unique_ptr<connection::Connection> conn = std::move(*opened);
    // Runs without run_statement, so no run time is printed.
    auto rendered = execute_and_format(*conn, *cli.sql, settings);
    if (!rendered.ok()) {
      print_error(fmt::format("Error: {}", rendered.error().message()));
      return 1;
    }
    if (!rendered->empty()) {
      if (auto failed = write_output(settings, *rendered)) {
        print_error(fmt::format("Error writing output: {}", failed->message()));
        return 1;
      }
    }
    return 0;
  }
  if (interactive_input) {
    // path is a copy of its own and can still be passed on here. Statements that fail inside the
    // interactive loop do not change the exit code, unlike those in the piped loop below.
    run_repl(ReplStart{std::move(database), path, std::move(passphrase), std::move(settings), std::move(cli.init),
                       std::move(cli.cmd)});
    return 0;
  }
  return static_cast<std::uint32_t>(run_piped_input(database, settings));
}

}  // namespace viduvurar::cli

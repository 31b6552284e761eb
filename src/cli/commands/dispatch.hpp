// Dot-commands: a line beginning with "." names a command and its
// arguments (words split at runs of white space; no quoting). The command
// word is matched ASCII case-insensitively; arguments are taken as typed.
// Every text a command prints goes to the writer its caller passes (errors
// included), except that `.dump` writes to the `.output` file when one is
// set and the statements of a `.read` file write their results like any
// statement. The outcome tells the calling loop what to do next.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/output.hpp"
#include "cli/settings.hpp"
#include "common/secret.hpp"
#include "sql/connection/connection.hpp"
#include "storage/db/database.hpp"

namespace viduvurar::cli {

struct DotCommandOutcome {
  enum class Kind : std::uint8_t { Continue = 0, Failed = 1, Quit = 2, QuitAfterFailure = 3, Open = 4 };
  Kind kind = Kind::Continue;
  std::string path;  // for Open

  static DotCommandOutcome of(Kind k) { return DotCommandOutcome{k, {}}; }
  static DotCommandOutcome ok(bool success) { return of(success ? Kind::Continue : Kind::Failed); }
  bool failed() const noexcept { return kind == Kind::Failed || kind == Kind::QuitAfterFailure; }
};

// What a command runs against. `remembered_passphrase` is the passphrase
// the interactive loop re-opens with (a successful `.rekey` replaces it);
// null elsewhere.
struct DotContext {
  storage::Database& database;
  connection::Connection& connection;
  ShellSettings& settings;
  TextWriter& writer;
  SecretBytes* remembered_passphrase = nullptr;
};

// Runs one command line (trimmed, beginning with ".").
DotCommandOutcome dispatch_dot_command(std::string_view line, DotContext& context);

// The words of a line split at runs of Unicode white space.
std::vector<std::string> split_words(std::string_view line);

// Whether a line must stay out of the history: `.sync` and `.listen` carry
// the replication key in their arguments.
bool keep_out_of_history(std::string_view line);

}  // namespace viduvurar::cli

// The shell's two reading loops.
//
// run_piped_input reads standard input line by line (not a terminal):
// dot-command lines run as commands (".open" is refused), other lines gather
// into statements that run when complete (the completeness rule of
// completeness.hpp); empty lines are ignored unless statement text is
// pending; a failure is noted and reading goes on; text left at the end runs
// last. Input that is not UTF-8 ends the loop with "Error reading stdin: {}".
// Exit code 1 when anything failed, else 0.
//
// run_repl reads lines with the line editor, with a history file under
// "$HOME/Library/Application Support/reduvez/history" (HOME, else the
// user database's home directory, else no history), runs the start-up file
// and command, shows "reduvez> ", "reduvez*> " inside an explicit
// transaction and "   ...> " while statement text is pending, and switches
// databases on ".open" (re-opening the previous one when the new one fails).
// A dot-command line is a command only when no statement text is pending.
// Every line read goes into the history except `.sync` and `.listen` lines;
// the history file is saved at the end when a line was added.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cli/helper.hpp"
#include "cli/settings.hpp"
#include "common/secret.hpp"
#include "sql/connection/connection.hpp"
#include "storage/db/database.hpp"

namespace viduvurar::cli {

int run_piped_input(const std::shared_ptr<storage::Database>& database, ShellSettings& settings);

// What the interactive loop takes over from start-up.
struct ReplStart {
  std::shared_ptr<storage::Database> database;
  std::string database_path;
  SecretBytes passphrase;
  ShellSettings settings;
  std::optional<std::string> init;
  std::optional<std::string> cmd;
};
void run_repl(ReplStart start);

// The history file's path, or none when no home directory is known.
std::optional<std::filesystem::path> history_path();

// The helper's tables (sorted) and the distinct column names of those
// tables (sorted).
void refresh_completion_vocabulary(ShellHelper& helper, connection::Connection& connection);

}  // namespace viduvurar::cli

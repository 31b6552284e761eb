// The maintenance dot-commands: `.compact PATH`, `.verify`, `.upgrade` and
// `.rekey`. Each prints its report to the writer and answers whether it
// succeeded; engine failures print as "Error: {}".
#pragma once

#include <span>
#include <string>

#include "cli/output.hpp"
#include "common/secret.hpp"
#include "storage/db/database.hpp"

namespace viduvurar::cli {

bool compact_command(std::span<const std::string> args, storage::Database& database, TextWriter& writer);
bool verify_command(storage::Database& database, TextWriter& writer);
bool upgrade_command(storage::Database& database, TextWriter& writer);
// Three prompts on the terminal (current, new, confirmation), then the
// passphrase change. On success `remembered`, when given, takes the new
// passphrase (the old one is wiped), so that a later re-open uses it.
bool rekey_command(storage::Database& database, TextWriter& writer, SecretBytes* remembered);

}  // namespace viduvurar::cli

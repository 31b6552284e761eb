// The shell's replication commands, which replication carries out:
//
//   .sync HOST:PORT KEY   push the tables to a peer
//   .listen [PORT] KEY    accept one peer and serve it (port 4248 by default)
//   .keygen               print a new random sync key
//   .nodeid               print this database's node id
//
// The dispatcher checks the argument counts and prints the usage lines; it
// hands the arguments over as typed (`.sync`: exactly HOST:PORT and KEY;
// `.listen`: KEY alone or PORT and KEY). Each function prints its progress,
// report and errors ("Error: {}") to the writer and answers whether it
// succeeded; `.sync` and `.listen` refresh the connection's schema after a
// transfer. The lines of `.sync` and `.listen` never enter the history: the
// key is a secret.
//
// Until replication is built into the shell, each prints
// "Error: unsupported: replication" and fails.
#pragma once

#include <span>
#include <string>

#include "cli/output.hpp"
#include "sql/connection/connection.hpp"
#include "storage/db/database.hpp"

namespace viduvurar::cli {

bool sync_cli_push(std::span<const std::string> args, storage::Database& database,
                   connection::Connection& connection, TextWriter& writer);
bool sync_cli_listen(std::span<const std::string> args, storage::Database& database,
                     connection::Connection& connection, TextWriter& writer);
void sync_keygen(TextWriter& writer);
bool show_node_id(storage::Database& database, TextWriter& writer);

}  // namespace viduvurar::cli

// Stand-ins until replication is part of the shell.
#include "cli/commands/replication.hpp"

namespace viduvurar::cli {

namespace {

bool unsupported(TextWriter& writer) {
  [[maybe_unused]] auto ignored = writer.line("Error: unsupported: replication");
  return false;
}

}  // namespace

bool sync_cli_push(std::span<const std::string>, storage::Database&, connection::Connection&, TextWriter& writer) {
  return unsupported(writer);
}

bool sync_cli_listen(std::span<const std::string>, storage::Database&, connection::Connection&, TextWriter& writer) {
  return unsupported(writer);
}

// With no result to return, the printed line is the only sign of failure.
void sync_keygen(TextWriter& writer) { unsupported(writer); }

bool show_node_id(storage::Database&, TextWriter& writer) { return unsupported(writer); }

}  // namespace viduvurar::cli

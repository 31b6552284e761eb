// The shell's replication commands: the replication layer's command flows
// (replication/commands.hpp) printing to the shell's writer and refreshing
// the shell connection's catalog after a transfer.
#include "cli/commands/replication.hpp"

#include "replication/commands.hpp"
#include "sql/error.hpp"

namespace viduvurar::cli {

namespace {

// Lines go to the shell's writer as they come (the writer sends each whole
// text to its descriptor at once, so "Listening on ..." is readable while
// the command still waits); a failed write is ignored.
class ShellHost final : public replication::ReplicationHost {
 public:
  ShellHost(TextWriter& writer, connection::Connection* connection) : writer_(writer), connection_(connection) {}

  void print_line(std::string_view line) override { [[maybe_unused]] auto ignored = writer_.line(line); }

  Result<void, std::string> refresh_schema() override {
    if (connection_ == nullptr) return {};
    auto refreshed = connection_->refresh_catalog_if_idle();
    if (!refreshed.ok()) return Err{sql::format_sql_error(refreshed.error())};
    return {};
  }

 private:
  TextWriter& writer_;
  connection::Connection* connection_;
};

}  // namespace

bool sync_cli_push(std::span<const std::string> args, storage::Database& database,
                   connection::Connection& connection, TextWriter& writer) {
  ShellHost host(writer, &connection);
  return replication::sync_command(args, database, host);
}

bool sync_cli_listen(std::span<const std::string> args, storage::Database& database,
                     connection::Connection& connection, TextWriter& writer) {
  ShellHost host(writer, &connection);
  return replication::listen_command(args, database, host);
}

void sync_keygen(TextWriter& writer) {
  ShellHost host(writer, nullptr);
  replication::keygen_command(host);
}

bool show_node_id(storage::Database& database, TextWriter& writer) {
  ShellHost host(writer, nullptr);
  return replication::nodeid_command(database, host);
}

}  // namespace viduvurar::cli

// The four replication commands of the SQL shell (".sync HOST:PORT KEY",
// ".listen [PORT] KEY", ".keygen", ".nodeid"): their arguments, the lines
// they print and their outcome. The shell fills ReplicationHost with its
// output writer and its connection's catalog refresh and calls these from
// its dispatcher; each returns whether the command succeeded.
//
// Every line is printed through the host, which flushes it at once: a
// script reads the chosen port from "Listening on {}..." while the command
// still waits. Sync keys are decoded into wiped buffers and never printed
// except by ".keygen".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "storage/db/database.hpp"

namespace viduvurar::replication {

inline constexpr std::uint16_t kDefaultSyncPort = 4248;

class ReplicationHost {
 public:
  virtual ~ReplicationHost() = default;
  // Writes one line (the line break added) and flushes; failures are ignored.
  virtual void print_line(std::string_view line) = 0;
  // Reloads the shell connection's catalog from the latest commit (nothing
  // while an explicit transaction is open); the SQL error's text on failure.
  virtual Result<void, std::string> refresh_schema() = 0;
};

// ".sync HOST:PORT KEY": pushes every table to a listening peer.
bool sync_command(std::span<const std::string> arguments, storage::Database& database, ReplicationHost& host);
// ".listen [PORT] KEY": serves exactly one initiator on 0.0.0.0.
bool listen_command(std::span<const std::string> arguments, storage::Database& database,
                    ReplicationHost& host);
// ".keygen": prints a fresh sync key; always succeeds.
void keygen_command(ReplicationHost& host);
// ".nodeid": prints the database's node id, creating it when absent.
bool nodeid_command(storage::Database& database, ReplicationHost& host);

// A port as ".listen" reads it: decimal digits with an optional leading
// "+", at most 65535.
std::optional<std::uint16_t> parse_listen_port(std::string_view text);

}  // namespace viduvurar::replication

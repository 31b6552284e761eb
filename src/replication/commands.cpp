/*
 * Runs each replication command as a straight sequence of steps, where a failing step prints its
 * own line and ends the command. Sending and listening share a frame: decode the key, run the
 * session, print the report line by line, then reload the shell's schema, whose outcome becomes
 * the command's. The key is decoded before a socket is opened, so a mistyped one fails at once.
 */
#include "replication/commands.hpp"

#include <fmt/format.h>

#include "replication/base64.hpp"
#include "replication/initiator.hpp"
#include "replication/node_id.hpp"
#include "replication/responder.hpp"
#include "replication/socket.hpp"
#include "replication/transport.hpp"
#include "storage/crypto/random.hpp"

namespace viduvurar::replication {

namespace {

void print_error(ReplicationHost& host, const storage::StorageError& error) {
  host.print_line(fmt::format("Error: {}", error.message()));
}

void print_report(ReplicationHost& host, std::span<const SyncResult> results) {
  const std::string report = sync_report(results);
  std::string_view rest = report;
  // Splits the report because print_line adds the line break itself. A final newline empties rest
  // and so prints no extra blank line; a last line without one is still printed.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    host.print_line(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
}

// A session may have changed the tables the shell knows. Failure here is worded as a warning, but
// the command still returns false, although the sync itself has finished.
bool refresh(ReplicationHost& host) {
  auto refreshed = host.refresh_schema();
  if (!refreshed.ok()) {
    host.print_line(fmt::format("Warning: failed to refresh schema: {}", refreshed.error()));
    return false;
  }
  return true;
}

// The key argument, or the printed refusal.
std::optional<SyncKey> key_argument(ReplicationHost& host, std::string_view text) {
  auto key = decode_sync_key(text);
  if (!key.ok()) {
    host.print_line(fmt::format("Error: invalid sync key: {}", key.error()));
    return std::nullopt;
  }
  return std::move(key).value();
}

}  // namespace

std::optional<std::uint16_t> parse_listen_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Tested after the sign is removed, so "+" alone is refused as well.
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after every digit keeps value at 65535 or less before the next multiplication, so
    // no length of input can overflow it. Leading zeros are accepted: "004248" is 4248.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool sync_command(std::span<const std::string> arguments, storage::Database& database,
                  ReplicationHost& host) {
  if (arguments.size() < 2) {
    host.print_line("Usage: .sync HOST:PORT KEY");
    return false;
  }
  const std::optional<SyncKey> key = key_argument(host, arguments[1]);
  if (!key) return false;
  host.print_line(fmt::format("Syncing to {}...", arguments[0]));
  auto node_id = ensure_node_id(database);
  if (!node_id.ok()) {
    print_error(host, node_id.error());
    return false;
  }
  auto results = sync_push(database, arguments[0], *key, *node_id);
  if (!results.ok()) {
    print_error(host, results.error());
    return false;
  }
  print_report(host, *results);
  return refresh(host);
}

bool listen_command(std::span<const std::string> arguments, storage::Database& database,
                    ReplicationHost& host) {
  if (arguments.empty()) {
    host.print_line("Usage: .listen [PORT] KEY");
    return false;
  }
  std::uint16_t port = kDefaultSyncPort;
  std::string_view key_text = arguments[0];
  // A lone argument is the key, and the default port applies; with two or more, the port comes
  // first.
  if (arguments.size() >= 2) {
    const std::optional<std::uint16_t> parsed = parse_listen_port(arguments[0]);
    if (!parsed) {
      host.print_line(fmt::format("Error: invalid port '{}'", arguments[0]));
      return false;
    }
    port = *parsed;
    key_text = arguments[1];
  }
  const std::optional<SyncKey> key = key_argument(host, key_text);
  if (!key) return false;
  auto listener = Listener::bind_any(port);
  if (!listener.ok()) {
    host.print_line(fmt::format("Error binding port {}: {}", port, listener.error().message()));
    return false;
  }
  // The address is read back from the socket because port 0 lets the system choose one, and the
  // line below must show the real port.
  auto local = listener->local_address();
  if (!local.ok()) {
    print_error(host, storage::StorageError::io(std::move(local).error()));
    return false;
  }
  host.print_line(fmt::format("Listening on {}...", *local));
  auto accepted = listener->accept_one();
  if (!accepted.ok()) {
    host.print_line(fmt::format("Error accepting connection: {}", accepted.error().message()));
    return false;
  }
  Socket socket = std::move(accepted).value();
  // The peer's address has to be read before the socket is moved into the session.
  host.print_line(fmt::format("Connection from {}", peer_address_text(socket)));
  auto results = sync_serve_session(database, std::move(socket), *key);
  if (!results.ok()) {
    print_error(host, results.error());
    return false;
  }
  print_report(host, *results);
  return refresh(host);
}

void keygen_command(ReplicationHost& host) {
  SecretKey32 key = storage::random_key32();
  const SecretBytes text = base64_encode(key.span());
  // The raw key is wiped as soon as its text exists; the text buffer is zeroed when it goes out of
  // scope.
  key.clear();
  host.print_line(text.view());
}

bool nodeid_command(storage::Database& database, ReplicationHost& host) {
  auto id = ensure_node_id(database);
  if (!id.ok()) {
    print_error(host, id.error());
    return false;
  }
  host.print_line(format_node_id(*id));
  return true;
}

}  // namespace viduvurar::replication

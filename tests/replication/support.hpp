// Shared pieces of the replication tests: databases (in memory or in a
// temporary directory) with tables written through the storage engine, a
// connected TCP pair over loopback, hex helpers, and the Noise channel over
// such a pair.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "replication/socket.hpp"
#include "replication/table_list.hpp"
#include "replication/transport.hpp"
#include "storage/crypto/hex.hpp"
#include "storage/db/open.hpp"
#include "storage/support/engine.hpp"
#include "storage/support/temp_dir.hpp"
#include "storage/txn/read_txn.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::replication::testing {

using storage::Database;

// The value of a result that must hold one (a failure is recorded with its text).
template <class R>
auto take(R&& r) {
  if constexpr (std::is_same_v<typename std::remove_cvref_t<R>::error_type, std::string>) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? std::string() : r.error());
  } else {
    EXPECT_TRUE(r.ok()) << (r.ok() ? std::string() : r.error().message());
  }
  return std::move(r).value();
}

using storage::testing::bytes_of;
using storage::testing::hex;
using storage::testing::unhex;
inline std::string text_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

inline storage::DatabaseBuilder iot_builder(const std::filesystem::path& path) {
  storage::DatabaseBuilder b(path);
  b.passphrase("pw");
  b.argon2_profile(storage::Argon2ProfileId::Iot);
  return b;
}

inline std::shared_ptr<Database> memory_db() { return take(storage::create_in_memory(iot_builder({}))); }
inline std::shared_ptr<Database> file_db(const std::filesystem::path& path) {
  return take(storage::create_database(iot_builder(path)));
}
inline std::shared_ptr<Database> reopen_db(const std::filesystem::path& path) {
  return take(storage::open_database(iot_builder(path)));
}

inline std::string row_key(int i) {
  std::string k = "k";
  k += std::to_string(100000 + i);
  return k;
}
inline std::string row_value(int i, std::size_t len = 40, int round = 0) {
  return testing_support::value_of(static_cast<std::uint64_t>(i), len, static_cast<std::uint64_t>(round));
}

// Writes rows [first, first + count) of table `table` (created when absent)
// in one commit, through a Database or a bare transaction manager.
template <class Db>
void put_rows(Db& db, std::string_view table, int first, int count, std::size_t len = 40, int round = 0) {
  storage::WriteTxn w = take(db.begin_write());
  if (!w.ensure_table(table).ok()) {
    ASSERT_TRUE(w.create_table(table).ok());
  }
  for (int i = first; i < first + count; ++i)
    ASSERT_TRUE(w.insert(table, bytes_of(row_key(i)), bytes_of(row_value(i, len, round))).ok());
  ASSERT_TRUE(w.commit().ok());
}

template <class Db>
void delete_rows(Db& db, std::string_view table, std::vector<int> which) {
  storage::WriteTxn w = take(db.begin_write());
  for (int i : which) ASSERT_TRUE(w.delete_key(table, bytes_of(row_key(i))).ok());
  ASSERT_TRUE(w.commit().ok());
}

// Every live entry of a table, or none when the table does not exist.
template <class Db>
std::map<std::string, std::string> table_rows(Db& db, std::string_view table) {
  std::map<std::string, std::string> rows;
  storage::ReadTxn r = db.begin_read();
  auto root = r.table_root(table);
  if (!root.ok() || !*root) return rows;
  auto walked = r.walk_entries(table, [&](ByteView k, ByteView v) {
    rows.emplace(std::string(as_chars(k)), std::string(as_chars(v)));
    return storage::ScanStep::Continue;
  });
  EXPECT_TRUE(walked.ok());
  return rows;
}

// The state of one table of a table list.
inline std::shared_ptr<TableSyncState> state_in(const SyncTableList& list, std::string_view name) {
  for (const SyncTable& t : list.tables)
    if (t.name == name) return t.state;
  ADD_FAILURE() << "no table " << name;
  return nullptr;
}
// The same in a fresh table list of the manager.
inline std::shared_ptr<TableSyncState> table_state(storage::TxnManager& m, std::string_view name) {
  return state_in(take(list_sync_tables(m)), name);
}

// A connected TCP pair over 127.0.0.1: (client, server).
inline std::pair<Socket, Socket> tcp_pair() {
  Listener listener = take(Listener::bind_any(0));
  const std::string local = take(listener.local_address());
  const std::string port = local.substr(local.rfind(':') + 1);
  const SocketAddress address = take(parse_socket_address("127.0.0.1:" + port));
  auto accepted = std::async(std::launch::async, [&] { return take(listener.accept_one()); });
  Socket client = take(connect_with_timeout(address, std::chrono::seconds(5)));
  Socket server = accepted.get();
  return {std::move(client), std::move(server)};
}

inline SyncKey key_of(std::uint8_t fill) {
  SyncKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(fill + i);
  return key;
}

// Two Noise transports over a fresh TCP pair, both handshakes run: (initiator, responder).
inline std::pair<std::unique_ptr<NoiseTransport>, std::unique_ptr<NoiseTransport>> noise_pair(
    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto [client, server] = tcp_pair();
  EXPECT_TRUE(configure_sync_socket(client, timeout).ok());
  EXPECT_TRUE(configure_sync_socket(server, timeout).ok());
  const SyncKey key = key_of(7);
  auto responder = std::async(std::launch::async, [&] { return noise_handshake_responder(server, key); });
  NoiseSession mine = take(noise_handshake_initiator(client, key));
  NoiseSession theirs = take(responder.get());
  return {std::make_unique<NoiseTransport>(std::move(client), std::move(mine)),
          std::make_unique<NoiseTransport>(std::move(server), std::move(theirs))};
}

}  // namespace viduvurar::replication::testing

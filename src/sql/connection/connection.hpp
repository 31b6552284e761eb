// Connection: one session over a shared Database. It owns its copy of the
// catalog, the transaction open on it (explicit, or owned by the running
// statement), the session time zone, the savepoint stack of an explicit
// write transaction and the statement clock of BEGIN.
//
// Invariants:
// - `txn_slot` holds a transaction only while an explicit transaction is
//   open or while a statement runs in its own transaction
//   (`statement_owns_txn` is then true).
// - The catalog's schema generation only grows.
// - `savepoints` is empty unless an explicit read-write transaction is open;
//   `txn_clock` and `session_saved` are set exactly while an explicit
//   transaction is open.
// - One user at a time: `in_use` is 0 when free, -1 under exclusive use, n
//   under n shared readers. Misuse (exclusive use while in use, shared use
//   during exclusive use, ending a connection in use) is an internal failure
//   thrown as ConnectionMisuse before anything changes. No lock is taken.
//
// Ending the connection abandons an open transaction: a write transaction
// is dropped uncommitted (nothing reaches the file, the writer flag is
// released), a snapshot is released.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/connection/execution_result.hpp"
#include "sql/connection/session.hpp"
#include "sql/connection/statement_cache.hpp"
#include "sql/error.hpp"
#include "sql/schema/table_schema.hpp"
#include "storage/db/database.hpp"
#include "storage/txn/read_txn.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::connection {

// A broken internal invariant of the connection layer (misuse of a
// connection, a statement that lost its own transaction).
class ConnectionMisuse : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The transaction open on a connection: none, a read snapshot (held in
// place: a statement's own snapshot costs no allocation), or the write
// transaction (in its own allocation).
class TransactionSlot {
 public:
  bool idle() const noexcept { return !read_ && !write_; }
  storage::ReadTxn* read() noexcept { return read_ ? &*read_ : nullptr; }
  const storage::ReadTxn* read() const noexcept { return read_ ? &*read_ : nullptr; }
  storage::WriteTxn* write() const noexcept { return write_.get(); }

  void put_read(storage::ReadTxn t) {
    clear();
    read_.emplace(std::move(t));
  }
  void put_write(std::unique_ptr<storage::WriteTxn> t) {
    clear();
    write_ = std::move(t);
  }
  // Releases the snapshot, if any.
  void drop_read() noexcept { read_.reset(); }
  std::unique_ptr<storage::WriteTxn> take_write() noexcept { return std::move(write_); }
  // Drops what the slot holds (a write transaction uncommitted).
  void clear() noexcept {
    read_.reset();
    write_.reset();
  }

 private:
  std::optional<storage::ReadTxn> read_;
  std::unique_ptr<storage::WriteTxn> write_;
};

// The state a ROLLBACK TO SAVEPOINT restores, copied at the first change
// after the SAVEPOINT. Shared between records, never changed once taken.
struct SavepointCapture {
  std::shared_ptr<const catalog::CatalogSnapshot> catalog;
  std::shared_ptr<const storage::Savepoint> txn_savepoint;
  std::size_t temp_count = 0;
};

struct SavepointRecord {
  SessionSettings session;
  SessionSettings session_at_commit;
  std::optional<SavepointCapture> capture;
  std::string name;  // as written; compared byte for byte
};

class Connection {
 public:
  // Opens a connection: loads the catalog from a snapshot and completes any
  // pending catalog upkeep in a write transaction first.
  static Result<std::unique_ptr<Connection>, sql::SqlError> open(std::shared_ptr<storage::Database> database);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with its parameters ($1, $2, ...).
  Result<ExecutionResult, sql::SqlError> execute(std::string_view sql, std::span<const sql::Value> parameters);
  // Runs one text given without parameters: the show commands, literal
  // INSERTs as shared templates, everything else as execute(sql, {}).
  Result<ExecutionResult, sql::SqlError> execute_text(std::string_view sql);

  // Runs a text of statements separated by semicolons, without parameters,
  // one after the other; nothing runs when any of them fails to parse. The
  // first failure stops the script, after the results of those before it.
  struct ScriptOutcome {
    std::vector<ExecutionResult> results;
    std::optional<sql::SqlError> error;
  };
  ScriptOutcome execute_script(std::string_view sql);

  // Whether a transaction is open (explicit, between statements).
  bool in_transaction() const noexcept { return !txn_slot.idle(); }
  // The catalog's table names, unordered.
  std::vector<std::string> table_names();
  // A copy of the definition `find_table` finds for the name.
  std::optional<sql::TableSchema> table_schema(std::string_view name);
  // Brings the catalog up to the latest commit when no transaction is open.
  Result<void, sql::SqlError> refresh_catalog_if_idle();

  // ---- state shared by the execution entries --------------------------
  std::shared_ptr<storage::Database> database;
  std::int64_t in_use = 0;
  catalog::Catalog catalog;
  std::optional<std::int64_t> txn_clock;
  SessionSettings session;
  std::optional<SavedSessions> session_saved;
  std::vector<SavepointRecord> savepoints;
  std::vector<std::string> temp_tables;
  // The TEMP aliases as BEGIN of an explicit write transaction found them:
  // when the transaction's changes are discarded, the TEMP tables they name
  // (a TEMP table dropped inside it among them) answer to their names again.
  catalog::NameMap<std::string> temp_aliases_at_begin;
  TransactionSlot txn_slot;
  StatementCache statement_cache;
  NamesCheckSlot names_check;
  std::uint64_t connection_id = 0;
  bool statement_owns_txn = false;

 private:
  Connection() = default;
};

// Exclusive and shared use of a connection for the length of a scope.
class ExclusiveUse {
 public:
  explicit ExclusiveUse(Connection& c);
  ~ExclusiveUse() { c_.in_use = 0; }
  ExclusiveUse(const ExclusiveUse&) = delete;
  ExclusiveUse& operator=(const ExclusiveUse&) = delete;

 private:
  Connection& c_;
};

class SharedUse {
 public:
  explicit SharedUse(Connection& c);
  ~SharedUse() { --c_.in_use; }
  SharedUse(const SharedUse&) = delete;
  SharedUse& operator=(const SharedUse&) = delete;

 private:
  Connection& c_;
};

// The identity of a connection: the wall clock at open in microseconds
// (modulo 2^32) in the high half, the process-wide open counter's low 32
// bits in the low half.
std::uint64_t make_connection_id(std::int64_t wall_micros, std::uint64_t counter) noexcept;

}  // namespace viduvurar::connection

// The frame every memory-store operation runs in: its hold on the
// database's memory-operation lock (OperationGuard) with the destructors it
// defers, its hold on the memory write lock, its one SQL connection, and the
// statement helpers that convert SQL failures into MemError.
//
// Order of an operation: test the token; resolve the region handle; embed
// (no lock, no connection, a region use held); take the operation lock;
// open the connection; validate the handle; then either register a region
// use and release the operation lock (plaintext work) or keep it to the end
// (sealed work, key erasure, region creation); writers take the write lock
// before BEGIN and keep it until their transaction has ended and their key
// clean-up is done.
//
// Release order on every path, by RAII: the write lock first, then the
// connection, then the operation lock, and only then the deferred
// destructors (detached region handles, emptied caches: they may hold a
// Python embedder), with no memory lock held. Declare in the order guard,
// connection, write lock. The operation lock is never taken while the
// write lock is held.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "memory/error.hpp"
#include "sql/connection/connection.hpp"
#include "sql/connection/execution_result.hpp"
#include "sql/exec/plan_options.hpp"
#include "storage/db/database.hpp"
#include "storage/db/listeners.hpp"

namespace viduvurar::memory {

using Connection = connection::Connection;
using ConnectionPtr = std::unique_ptr<connection::Connection>;
using QueryResult = connection::QueryResult;

// One operation's hold on the memory-operation lock and the objects whose
// destruction it defers until after the lock is released. Key erasures and
// the change hooks append to `pending()`.
class OperationGuard {
 public:
  // Takes the lock, waiting while another operation holds it.
  explicit OperationGuard(std::shared_ptr<storage::Database> database);
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;
  ~OperationGuard() { release(); }

  storage::Database& database() const noexcept { return *database_; }
  const std::shared_ptr<storage::Database>& database_ref() const noexcept { return database_; }
  bool holds_lock() const noexcept { return locked_; }
  storage::PendingListenerResults& pending() noexcept { return pending_; }
  // Defers the destruction of `object` to the release.
  void defer(std::shared_ptr<void> object);
  // Unlocks (when still held), then destroys the deferred objects in the
  // order they were added. Idempotent.
  void release();

 private:
  std::shared_ptr<storage::Database> database_;
  storage::PendingListenerResults pending_;
  bool locked_ = false;
};

// The memory write lock for the life of the object.
class MemoryWriteGuard {
 public:
  explicit MemoryWriteGuard(storage::Database& database) : lock_(&database.memory_write_lock()) { lock_->lock(); }
  MemoryWriteGuard(const MemoryWriteGuard&) = delete;
  MemoryWriteGuard& operator=(const MemoryWriteGuard&) = delete;
  ~MemoryWriteGuard() { release(); }
  void release() noexcept {
    if (lock_) std::exchange(lock_, nullptr)->unlock();
  }

 private:
  storage::ByteLock* lock_;
};

// The token in force for the database on the calling thread, and the test
// of it that ends an operation with Storage(Interrupted).
inline CancelTokenRef current_token(const storage::Database& db) { return db.current_cancel_token(); }
inline Result<void, MemError> check_cancel(const CancelTokenRef& token) {
  if (is_cancelled(token)) return Err{MemError::interrupted()};
  return {};
}

// The name with ASCII letters A-Z lower-cased, other bytes unchanged.
std::string lower_name(std::string_view name);

// The wall clock in microseconds since the Unix epoch; 0 before the epoch.
std::int64_t now_micros() noexcept;

// A fresh connection over the last commit.
Result<ConnectionPtr, MemError> open_connection(const std::shared_ptr<storage::Database>& database);

// A query through the bounded entry (rows, charged to the SQL read-budget
// scope of the thread when one is pushed), planned with `options`.
Result<QueryResult, MemError> query(Connection& c, std::string_view sql, std::span<const sql::Value> params = {},
                                    exec::PlanOptions options = {});
// A statement through the parameterised entry; the rows affected, or 0.
Result<std::uint64_t, MemError> execute(Connection& c, std::string_view sql, std::span<const sql::Value> params = {});
// "BEGIN", "COMMIT".
Result<void, MemError> begin(Connection& c);
Result<void, MemError> commit(Connection& c);
// "ROLLBACK", its outcome ignored.
void rollback_quietly(Connection& c) noexcept;
// COMMIT, and ROLLBACK (ignored) when it fails; the commit's error.
Result<void, MemError> commit_or_rollback(Connection& c);

// A result row's values, checked for their SQL types ("expected integer,
// got {}", "expected text, got {}", with the value's debug rendering).
Result<std::int64_t, MemError> expect_integer(const sql::Value& v);
Result<std::string, MemError> expect_text(const sql::Value& v);
// An id list as decimal texts joined by `separator` (", " or ",").
std::string join_ids(std::span<const std::int64_t> ids, std::string_view separator);

}  // namespace viduvurar::memory

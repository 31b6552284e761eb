// ReadConnectionPool: the engine's idle SQL connections for its reads, so
// that a short read (fetch_one, a fetch by ids) starts on a connection whose
// catalog is loaded and whose statement cache already holds the region
// check and the read, instead of opening a connection and parsing both.
//
// What a read sees does not change: a connection taken from the pool has no
// transaction open, so each of its statements runs on its own snapshot of
// the last commit and brings its catalog up to that commit first, exactly
// as on a fresh connection; the read-budget scopes and the cancel token are
// the calling thread's, not the connection's. A remember, a forget, region
// creation and open's steps write on one too (a BEGIN starts on the last
// commit, as on a fresh connection); it comes back only once that
// transaction has committed or rolled back (open's steps share one).
//
// Invariants:
// - A connection is used by one operation at a time: `take` hands it out
//   alone, and it is back in the pool only after the lease ends.
// - An idle connection is clean: not in use, no transaction open, no TEMP
//   table, no savepoint. A lease that ends on a connection in any other
//   state ends the connection instead of keeping it.
// - At most kMaxIdle connections are idle; a lease ending beyond that ends
//   its connection.
// - The pool lives with its engine (a lease keeps it alive): when the
//   engine goes, so do its idle connections, and with them their hold on
//   the database.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "common/result.hpp"
#include "memory/error.hpp"
#include "memory/frame.hpp"
#include "storage/db/database.hpp"

namespace viduvurar::memory {

class ReadConnectionPool;

// One operation's use of a pooled connection; returns it when it ends.
class ReadConnection {
 public:
  ReadConnection() = default;
  ReadConnection(std::shared_ptr<ReadConnectionPool> pool, ConnectionPtr connection)
      : pool_(std::move(pool)), connection_(std::move(connection)) {}
  ReadConnection(ReadConnection&&) noexcept = default;
  ReadConnection& operator=(ReadConnection&& other) noexcept;
  ReadConnection(const ReadConnection&) = delete;
  ReadConnection& operator=(const ReadConnection&) = delete;
  ~ReadConnection() { reset(); }

  Connection& operator*() const noexcept { return *connection_; }
  Connection* operator->() const noexcept { return connection_.get(); }
  explicit operator bool() const noexcept { return connection_ != nullptr; }
  // Hands the connection back to the pool (or ends it). Idempotent.
  void reset() noexcept;

 private:
  std::shared_ptr<ReadConnectionPool> pool_;
  ConnectionPtr connection_;
};

class ReadConnectionPool : public std::enable_shared_from_this<ReadConnectionPool> {
 public:
  static constexpr std::size_t kMaxIdle = 8;

  explicit ReadConnectionPool(std::shared_ptr<storage::Database> database) : database_(std::move(database)) {
    idle_.reserve(kMaxIdle);
  }
  ReadConnectionPool(const ReadConnectionPool&) = delete;
  ReadConnectionPool& operator=(const ReadConnectionPool&) = delete;

  // An idle connection, or a fresh one when none is idle.
  Result<ReadConnection, MemError> take();
  // Keeps `connection` for a later take when it is clean and there is room;
  // ends it otherwise.
  void give_back(ConnectionPtr connection) noexcept;
  // How many connections are idle (for tests).
  std::size_t idle_count();

 private:
  std::shared_ptr<storage::Database> database_;
  std::mutex mu_;
  std::vector<ConnectionPtr> idle_;
};

}  // namespace viduvurar::memory

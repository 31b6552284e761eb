/*
 * Moves SQL connections between a mutex-guarded idle list and single-owner leases: take pops one
 * or opens one, and a lease's reset passes it to give_back, which tests its state before keeping
 * or ending it.
 */
#include "memory/read_connections.hpp"

#include <utility>

namespace viduvurar::memory {

namespace {

bool clean(const Connection& c) noexcept {
  return c.in_use == 0 && !c.in_transaction() && c.temp_tables.empty() && c.savepoints.empty() &&
         !c.statement_owns_txn;
}

}  // namespace

ReadConnection& ReadConnection::operator=(ReadConnection&& other) noexcept {
  // Self-assignment must not reach reset, which would give away the very connection being
  // assigned.
  if (this != &other) {
    reset();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

void ReadConnection::reset() noexcept {
  if (!connection_) return;
  if (pool_) {
    pool_->give_back(std::move(connection_));
  } else {
    connection_.reset();
  }
  pool_.reset();
}

Result<ReadConnection, MemError> ReadConnectionPool::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      ConnectionPtr c = std::move(idle_.back());
      idle_.pop_back();
      return ReadConnection(shared_from_this(), std::move(c));
    }
  }
  // Opened after the lock's scope has closed, so a slow open does not hold up other threads' takes
  // and returns.
  ConnectionPtr fresh = VIDU_TRY(open_connection(database_));
  return ReadConnection(shared_from_this(), std::move(fresh));
}

void ReadConnectionPool::give_back(ConnectionPtr connection) noexcept {
  if (!connection) return;
  if (clean(*connection)) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) {
      // Cannot throw for want of memory: the constructor reserved kMaxIdle slots.
      idle_.push_back(std::move(connection));
      return;
    }
  }
  // Ended outside the mutex: ending a connection drains the database's
  // TEMP-drop queue.
  connection.reset();
}

std::size_t ReadConnectionPool::idle_count() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace viduvurar::memory

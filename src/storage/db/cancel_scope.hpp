// The scoped cancellation stack: per thread, a list of (database, token)
// pairs. A transaction begun on a thread carries the innermost token pushed
// there for its database, else the database-wide token. Scopes of different
// databases may interleave; the database is identified by its address,
// which is compared and never dereferenced.
#pragma once

#include "common/cancel_token.hpp"

namespace viduvurar::storage {

class Database;

// Appends (database, token) to the calling thread's stack.
void push_scoped_cancel_token(const Database& database, CancelTokenRef token);
// Removes the calling thread's innermost entry. An empty stack, or an
// innermost entry of another database (which is removed all the same), is a
// broken invariant of the caller.
void pop_scoped_cancel_token(const Database& database);
// The innermost token of the calling thread's stack for `database`, or none.
CancelTokenRef scoped_cancel_token(const Database& database);

// Pushes on construction and pops on destruction.
class ScopedCancelToken {
 public:
  ScopedCancelToken(const Database& database, CancelTokenRef token) : database_(database) {
    push_scoped_cancel_token(database, std::move(token));
  }
  ScopedCancelToken(const ScopedCancelToken&) = delete;
  ScopedCancelToken& operator=(const ScopedCancelToken&) = delete;
  ~ScopedCancelToken() noexcept(false) { pop_scoped_cancel_token(database_); }

 private:
  const Database& database_;
};

}  // namespace viduvurar::storage

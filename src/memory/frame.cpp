/*
 * Implements the shared frame for memory operations: a guard that holds the operation lock and
 * postpones destructors until it is free, and thin wrappers that run SQL and turn its failures
 * into MemError. Callers take the guard first, then open a connection and issue statements through
 * the wrappers.
 */
#include "memory/frame.hpp"

#include <chrono>

#include <fmt/format.h>

#include "sql/connection/bounded_query.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::memory {

OperationGuard::OperationGuard(std::shared_ptr<storage::Database> database) : database_(std::move(database)) {
  database_->memory_operation_lock().lock();
  locked_ = true;
}

void OperationGuard::defer(std::shared_ptr<void> object) {
  if (!object) return;
  std::vector<std::shared_ptr<void>> one;
  one.push_back(std::move(object));
  // The borrow lasts to the end of this function, so the append is complete before release() can
  // take the list.
  auto borrow = pending_.borrow();
  borrow.append(std::move(one));
}

void OperationGuard::release() {
  if (locked_) {
    // Cleared before unlocking, so a second call, such as the destructor's after an explicit
    // release, doesn't unlock again.
    locked_ = false;
    database_->memory_operation_lock().unlock();
  }
  std::vector<storage::ListenerResult> deferred = pending_.take();
  // Reset one by one because a vector doesn't promise the order in which it destroys its elements.
  for (storage::ListenerResult& object : deferred) object.reset();
}

std::string lower_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Tests byte ranges rather than calling tolower, so the locale has no effect and UTF-8
    // multibyte sequences pass through intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The system clock can be set back, so later calls may return smaller values.
std::int64_t now_micros() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return micros < 0 ? 0 : micros;
}

Result<ConnectionPtr, MemError> open_connection(const std::shared_ptr<storage::Database>& database) {
  auto c = Connection::open(database);
  if (!c.ok()) return Err{MemError(std::move(c).error())};
  return std::move(c).value();
}

Result<QueryResult, MemError> query(Connection& c, std::string_view sql, std::span<const sql::Value> params,
                                    exec::PlanOptions options) {
  auto r = connection::query_bounded(c, sql, params, options);
  if (!r.ok()) return Err{MemError(std::move(r).error())};
  return std::move(r).value();
}

Result<std::uint64_t, MemError> execute(Connection& c, std::string_view sql, std::span<const sql::Value> params) {
  auto r = c.execute(sql, params);
  if (!r.ok()) return Err{MemError(std::move(r).error())};
  // A result that carries no affected count is reported as 0, not as an error.
  if (const auto* n = r->affected()) return n->count;
  return std::uint64_t{0};
}

Result<void, MemError> begin(Connection& c) {
  VIDU_TRY(execute(c, "BEGIN"));
  return {};
}

Result<void, MemError> commit(Connection& c) {
  VIDU_TRY(execute(c, "COMMIT"));
  return {};
}

void rollback_quietly(Connection& c) noexcept { (void)c.execute("ROLLBACK", {}); }

Result<void, MemError> commit_or_rollback(Connection& c) {
  auto committed = commit(c);
  if (!committed.ok()) rollback_quietly(c);
  return committed;
}

Result<std::int64_t, MemError> expect_integer(const sql::Value& v) {
  if (!v.is(sql::ValueTag::Integer)) return Err{MemError::msg("expected integer, got {}", sql::debug_string(v))};
  return v.as_int();
}

Result<std::string, MemError> expect_text(const sql::Value& v) {
  if (!v.is(sql::ValueTag::Text)) return Err{MemError::msg("expected text, got {}", sql::debug_string(v))};
  return std::string(v.as_text());
}

// Ids 3 and 17 with ", " give "3, 17". An empty span gives an empty string, so callers building an
// IN list must return early for it.
std::string join_ids(std::span<const std::int64_t> ids, std::string_view separator) {
  std::string out;
  // Eight bytes an id is only an estimate; longer ids make the string grow.
  out.reserve(ids.size() * 8);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += separator;
    fmt::format_to(std::back_inserter(out), "{}", ids[i]);
  }
  return out;
}

}  // namespace viduvurar::memory

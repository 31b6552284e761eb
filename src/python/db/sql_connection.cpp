/*
 * Opens a ThreadConnection's SQL connection on first use and returns the same one afterwards; a
 * failed open leaves the slot empty, so the next call tries again.
 */
#include "python/db/sql_connection.hpp"

#include <memory>
#include <utility>

namespace viduvurar::python {

Result<connection::Connection*, sql::SqlError> sql_connection_of(ThreadConnection& tc) {
  if (auto* open = opened_sql_connection(tc)) return open;
  std::unique_ptr<connection::Connection> c = VIDU_TRY(connection::Connection::open(tc.database));
  std::shared_ptr<connection::Connection> shared(std::move(c));
  connection::Connection* raw = shared.get();
  // The slot is a shared_ptr<void>, but the deleter was fixed when `shared` was made from the
  // typed pointer, so the Connection is still destroyed properly.
  tc.sql_connection = std::move(shared);
  return raw;
}

connection::Connection* opened_sql_connection(ThreadConnection& tc) noexcept {
  return static_cast<connection::Connection*>(tc.sql_connection.get());
}

}  // namespace viduvurar::python

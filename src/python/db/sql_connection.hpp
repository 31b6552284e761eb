// The SQL connection behind a ThreadConnection: opened at the first SQL call
// of the thread's Database handle and kept in the ThreadConnection's slot
// for the handle's life. The caller holds the ThreadConnection's mutex.
#pragma once

#include "common/result.hpp"
#include "python/db/registry.hpp"
#include "sql/connection/connection.hpp"
#include "sql/error.hpp"

namespace viduvurar::python {

Result<connection::Connection*, sql::SqlError> sql_connection_of(ThreadConnection& tc);

// The connection when one was opened, else null (no SQL ran yet).
connection::Connection* opened_sql_connection(ThreadConnection& tc) noexcept;

}  // namespace viduvurar::python

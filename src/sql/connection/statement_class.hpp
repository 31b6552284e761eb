// Statement classes by kind: mutating (catalog kinds, INSERT, UPDATE,
// DELETE, TRUNCATE, a SELECT whose body or WITH query writes; EXPLAIN
// ANALYZE takes the class of what it explains, plain EXPLAIN never
// mutates), transaction control (COMMIT, ROLLBACK and the savepoint
// statements; not BEGIN), the catalog kinds (CREATE TABLE to ALTER TABLE),
// and the statements the legacy-recovery gate lets through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sql/tree/statement.hpp"

namespace viduvurar::connection {

// EXPLAIN ANALYZE followed to the statement it runs; any other statement itself.
const sql::Statement& effective_statement(const sql::Statement& s);

bool statement_is_mutating(const sql::Statement& s);
bool is_transaction_control(const sql::Statement& s);
// BEGIN, the transaction-control class and SET TIME ZONE.
bool is_session_statement(const sql::Statement& s);
bool is_catalog_kind(const sql::Statement& s);
bool passes_recovery_gate(const sql::Statement& s);

// The kind as SQL names it ("SELECT", "CREATE INDEX", ...).
std::string_view statement_kind_name(const sql::Statement& s);

// The highest placeholder number the statement uses (0 without any); a
// placeholder inside a catalog statement is not counted.
std::uint64_t statement_param_count(const sql::Statement& s);

}  // namespace viduvurar::connection

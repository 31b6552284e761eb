// `.dump [TABLE]`: the tables as an SQL script that replays into a new
// database. For each table (the one named, else all in byte order of their
// names) its CREATE TABLE statement (columns, types, NOT NULL, primary key),
// a CREATE [UNIQUE] INDEX line per index (its plain column keys), and one
// INSERT per row, all between "BEGIN TRANSACTION;" and "COMMIT;". Names and
// values are written so that they read back as themselves (sql_literal.hpp).
// Defaults, checks, foreign keys, collations, generated expressions, index
// kinds and predicates, views, triggers and materialized views are not
// part of the dump.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output.hpp"
#include "common/result.hpp"
#include "sql/connection/connection.hpp"
#include "storage/error.hpp"

namespace viduvurar::cli {

// "CREATE TABLE {name} (" with a line per column ("  {name} {type}", " NOT
// NULL" when it takes no NULL), then "  PRIMARY KEY ({names})" when there is
// one, and ");" on a line of its own. `quoted`: names written so that they
// read back (the dump); else as they are (`.schema`).
std::string create_table_text(std::string_view name, const sql::TableSchema& schema, bool quoted);
// The names of an index's plain column keys, in key order.
std::vector<std::string> index_column_names(const sql::TableSchema& schema, const sql::IndexSchema& index,
                                            bool quoted);

// True when every listed table was dumped; false after a missing table or
// one whose rows could not be read (an error comment is written for it);
// the writer's error when a write failed (the dump stops there).
Result<bool, storage::IoError> dump_command(connection::Connection& connection, const std::optional<std::string>& table,
                                           TextWriter& destination);

}  // namespace viduvurar::cli

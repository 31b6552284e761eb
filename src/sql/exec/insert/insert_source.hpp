// The source of INSERT ... SELECT turned into target rows, and the VALUES
// rows whose expressions hold subqueries evaluated once.
//
// The source runs to completion before the first row is written, so it never
// reads rows the same INSERT adds. Column-count mismatches fail with
// "INSERT ... SELECT column count mismatch: expected {}, got {}".
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/exec/select/subquery_runner.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

Result<std::vector<Row>, sql::SqlError> take_source_rows(QueryResult source, std::size_t expected_columns);
// Converts each value to its target column's type (under the table's
// strictness) and stores it at its position of the target row.
Result<void, sql::SqlError> place_source_row(Row source, Row& target, std::span<const std::uint16_t> positions,
                                             const sql::TableSchema& table);

// Each row's expressions with their subqueries replaced by their values.
Result<std::vector<std::vector<sql::Expr>>, sql::SqlError> rewrite_values_rows(
    const std::vector<std::vector<sql::Expr>>& rows, SubqueryRunner& runner);

}  // namespace viduvurar::exec

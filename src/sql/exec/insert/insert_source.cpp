/*
 * Checks the width of an INSERT ... SELECT result, converts its rows into target rows, and
 * resolves the subqueries of VALUES rows. take_source_rows counts column names, so a mismatch is
 * reported even when the source returned no rows; place_source_row checks the width of each row
 * again.
 */
#include "sql/exec/insert/insert_source.hpp"

#include <fmt/format.h>

#include "sql/convert/cast.hpp"
#include "sql/exec/select/expression_rewrite.hpp"

namespace viduvurar::exec {

namespace {

sql::SqlError count_mismatch(std::size_t expected, std::size_t got) {
  return sql::SqlError::invalid_value(
      fmt::format("INSERT ... SELECT column count mismatch: expected {}, got {}", expected, got));
}

}  // namespace

Result<std::vector<Row>, sql::SqlError> take_source_rows(QueryResult source, std::size_t expected_columns) {
  if (source.names.size() != expected_columns) return Err{count_mismatch(expected_columns, source.names.size())};
  return std::move(source.rows);
}

Result<void, sql::SqlError> place_source_row(Row source, Row& target, std::span<const std::uint16_t> positions,
                                             const sql::TableSchema& table) {
  if (source.size() != positions.size()) return Err{count_mismatch(positions.size(), source.size())};
  // The i-th source value goes to positions[i]: with {2, 0} the first value lands in column 2 and
  // the second in column 0. Other cells keep what the caller put there.
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const std::uint16_t p = positions[i];
    VIDU_ASSERT(p < target.size() && p < table.columns.size(), "INSERT target position inside the row");
    target[p] = VIDU_TRY(sql::coerce_checked(std::move(source[i]), table.columns[p].data_type, table.strict));
  }
  return {};
}

Result<std::vector<std::vector<sql::Expr>>, sql::SqlError> rewrite_values_rows(
    const std::vector<std::vector<sql::Expr>>& rows, SubqueryRunner& runner) {
  std::vector<std::vector<sql::Expr>> out;
  out.reserve(rows.size());
  for (const std::vector<sql::Expr>& row : rows) {
    std::vector<sql::Expr> r;
    r.reserve(row.size());
    // The first failing expression ends the call, and the parsed rows are left unchanged.
    for (const sql::Expr& e : row) r.push_back(VIDU_TRY(rewrite_expression(e, runner)));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace viduvurar::exec

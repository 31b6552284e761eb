/*
 * Answers a bare SELECT COUNT(*) with one row built from the table's recorded entry count. The
 * shortcut returns an empty optional unless the statement qualifies; otherwise it reads the count,
 * checks for cancellation and builds the row. The test of the select list and the row builder also
 * work apart from the shortcut, for a caller that has counted its input rows another way.
 */
#include "sql/exec/select/count_star.hpp"

#include "common/cancel_token.hpp"
#include "sql/exec/select/pipeline.hpp"
#include "sql/exec/scan_limit.hpp"

namespace viduvurar::exec {

namespace {

bool orders_by_the_count(const sql::SelectStmt& s) {
  for (const sql::OrderByItem& o : s.order_by) {
    // Output ordinal 0 is the first column, here the count itself.
    if (o.output_ordinal && *o.output_ordinal == 0) continue;
    if (o.output_name) continue;
    return false;
  }
  return true;
}

}  // namespace

Result<QueryResult, sql::SqlError> count_star_answer(const sql::SelectStmt& s, std::uint64_t count,
                                                     std::span<const sql::Value> params) {
  QueryResult out;
  const sql::SelectItem& item = s.columns.front();
  out.names.push_back(item.alias ? *item.alias : std::string("COUNT(*)"));
  out.rows.push_back(Row{sql::Value::integer(static_cast<std::int64_t>(count))});
  // The single row can still be dropped: LIMIT 0 or OFFSET 1 leaves the column name and no rows.
  VIDU_TRY(apply_offset_limit(out.rows, s, params));
  return out;
}

bool counts_rows_only(const sql::SelectStmt& s) {
  if (s.columns.size() != 1 || !s.group_by.empty() || s.having) return false;
  const sql::SelectItem& item = s.columns.front();
  if (item.kind != sql::SelectItem::Kind::Expr || !item.expr || !(*item.expr)->is<sql::ex::CountStar>()) return false;
  return orders_by_the_count(s);
}

bool count_star_qualifies(const sql::SelectStmt& s) {
  return counts_rows_only(s) && !s.where_clause && s.joins.empty() && !s.from_subquery && !s.from_args &&
         !s.from_json_table;
}

StageResult count_star_shortcut(const sql::SelectStmt& s, RunView view, std::string_view table_name) {
  if (!count_star_qualifies(s)) return std::optional<QueryResult>();
  const std::uint64_t count = VIDU_TRY(view.table_entry_count(table_name));
  if (is_cancelled(view.cancel())) return Err{sql::SqlError::interrupted()};
  return std::optional<QueryResult>(VIDU_TRY(count_star_answer(s, count, view.params)));
}

}  // namespace viduvurar::exec

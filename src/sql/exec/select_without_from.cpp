/*
 * Answers a SELECT with no source by evaluating its expressions against an empty column scope,
 * which gives a projection of zero rows or one. run_select_without_from first turns away blocks it
 * cannot evaluate, then names the columns, tests WHERE and applies OFFSET, LIMIT and the select
 * list. The refusal has to come first, because the later steps dereference the expression of every
 * item without looking at its kind. WHERE and the list share one evaluation context, so both see
 * the same parameters and cancel token.
 */
#include "sql/exec/select_without_from.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "sql/eval/evaluator.hpp"
#include "sql/plan/expr_facts.hpp"
#include "sql/translate/classify.hpp"
#include "sql/tree/expr_sql.hpp"

namespace viduvurar::exec {

namespace {

// Truth of a WHERE value: NULL false, BOOLEAN its value, INTEGER non-zero,
// anything else true.
bool condition_holds(const sql::Value& v) {
  switch (v.tag()) {
    case sql::ValueTag::Null: return false;
    case sql::ValueTag::Boolean: return v.as_bool();
    case sql::ValueTag::Integer: return v.as_int() != 0;
    default: return true;
  }
}

// A LIMIT or OFFSET value: INTEGER only, negative counts as 0.
Result<std::uint64_t, sql::SqlError> count_clause(const std::optional<sql::Box<sql::Expr>>& e,
                                                  std::uint64_t absent, std::span<const sql::Value> params) {
  // `absent` is the value that cuts nothing, 0 for OFFSET and the largest uint64 for LIMIT, so the
  // caller compares numbers without a case for a missing clause.
  if (!e) return absent;
  const std::int64_t n = VIDU_TRY(plan::eval_integer_constant(**e, params));
  // The sign is tested before the cast: -1 cast directly would become 18446744073709551615, and
  // LIMIT -1 would keep the row instead of dropping it.
  return n < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(n);
}

bool any_subquery(const std::vector<sql::Expr>& list) {
  return std::any_of(list.begin(), list.end(), [](const sql::Expr& e) { return sql::contains_subquery(e); });
}

bool opt_subquery(const std::optional<sql::Box<sql::Expr>>& e) { return e && sql::contains_subquery(**e); }

bool item_has(const sql::SelectItem& item, bool (*test)(const sql::Expr&)) {
  // The kind is tested first so that the expression of a `*` item is never dereferenced.
  return item.kind == sql::SelectItem::Kind::Expr && test(**item.expr);
}

// The first feature of the block this path does not evaluate, if any.
std::optional<std::string> unsupported_feature(const sql::SelectStmt& b) {
  if (block_has_subquery(b)) return "subqueries in a SELECT without FROM";
  for (const sql::SelectItem& item : b.columns) {
    // Must stay ahead of the two calls below, which dereference item.expr.
    if (item.kind != sql::SelectItem::Kind::Expr) return "* in a SELECT without FROM";
    if (sql::expr_contains_aggregate(**item.expr, false)) return "aggregates in a SELECT without FROM";
    if (plan::expr_contains_window_function(**item.expr)) return "window functions in a SELECT without FROM";
  }
  if (!b.group_by.empty() || b.having) return "GROUP BY or HAVING in a SELECT without FROM";
  if (b.where_clause && sql::expr_contains_aggregate(**b.where_clause, false)) {
    return "aggregates in a SELECT without FROM";
  }
  if (!b.order_by.empty()) return "ORDER BY in a SELECT without FROM";
  return std::nullopt;
}

}  // namespace

bool is_fromless_block(const sql::SelectStmt& b) {
  return b.from.empty() && !b.from_subquery && !b.from_args && !b.from_json_table && b.joins.empty();
}

bool block_has_subquery(const sql::SelectStmt& b) {
  if (b.from_subquery) return true;
  for (const sql::SelectItem& item : b.columns)
    if (item_has(item, [](const sql::Expr& e) { return sql::contains_subquery(e); })) return true;
  for (const sql::JoinClause& j : b.joins)
    if (j.subquery || opt_subquery(j.on_clause)) return true;
  for (const sql::OrderByItem& o : b.order_by)
    if (sql::contains_subquery(*o.expr)) return true;
  return opt_subquery(b.where_clause) || opt_subquery(b.limit) || opt_subquery(b.offset) ||
         any_subquery(b.group_by) || opt_subquery(b.having) || (b.from_args && any_subquery(*b.from_args));
}

Result<Projection, sql::SqlError> run_select_without_from(const sql::SelectStmt& b, std::span<const sql::Value> params,
                                                          const CancelToken* cancel) {
  if (auto feature = unsupported_feature(b)) return Err{sql::SqlError::unsupported(std::move(*feature))};
  if (cancel && cancel->is_cancelled()) return Err{sql::SqlError::interrupted()};

  Projection out;
  out.names.reserve(b.columns.size());
  // Names are filled in before WHERE is tested, so a result without rows still has its columns.
  for (const sql::SelectItem& item : b.columns)
    out.names.push_back(item.alias ? *item.alias : sql::expr_to_sql(**item.expr));

  const eval::RowContext rc = eval::row_context(eval::empty_column_scope(), {}, params, cancel);
  const eval::EvalContext ctx{rc, nullptr};
  bool keep = true;
  if (b.where_clause) keep = condition_holds(VIDU_TRY(eval::eval_expr(**b.where_clause, ctx)));
  // The row is added only once every item has been evaluated, so a failing item leaves no partial
  // row in `out`.
  auto project = [&]() -> Result<void, sql::SqlError> {
    Row row;
    row.reserve(b.columns.size());
    for (const sql::SelectItem& item : b.columns) row.push_back(VIDU_TRY(eval::eval_expr(**item.expr, ctx)));
    out.rows.push_back(std::move(row));
    return {};
  };
  // DISTINCT projects before OFFSET and LIMIT; otherwise only a row that
  // survives them is projected, so a list that would fail is never reached.
  if (keep && b.distinct) VIDU_TRY(project());
  // Both clauses are evaluated even when WHERE dropped the row, so an error in either one is still
  // returned.
  const std::uint64_t offset = VIDU_TRY(count_clause(b.offset, 0, params));
  const std::uint64_t limit = VIDU_TRY(count_clause(b.limit, std::numeric_limits<std::uint64_t>::max(), params));
  // There is one row at most: OFFSET 0 LIMIT 5 projects it, while OFFSET 1 or LIMIT 0 skips it.
  if (keep && !b.distinct && offset == 0 && limit > 0) VIDU_TRY(project());
  // The list was already evaluated, so its errors have surfaced by now; only the row goes and the
  // names stay. A single row needs no duplicate removal.
  if (b.distinct && (offset > 0 || limit == 0)) out.rows.clear();
  if (cancel && cancel->is_cancelled()) return Err{sql::SqlError::interrupted()};
  return out;
}

}  // namespace viduvurar::exec

/*
 * Answers a SELECT DISTINCT over one stored table by walking its entries once and keeping a row
 * only when its values have not been seen before. One stage takes plain columns straight from an
 * entry's key or record; the other decodes the columns the list reads and evaluates the items over
 * them. Each decides whether it can serve the block before it starts walking, and returns none if
 * not. OFFSET and LIMIT are applied last, to the distinct rows.
 */
#include "sql/exec/select/distinct_columns.hpp"

#include <algorithm>

#include "sql/eval/column_binding.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/row_set.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/plan/expr_facts.hpp"
#include "sql/translate/classify.hpp"
#include "sql/exec/projection.hpp"
#include "sql/exec/order_by.hpp"
#include "sql/exec/select/pipeline.hpp"
#include "sql/exec/select/row_builders.hpp"
#include "sql/exec/shared_routines.hpp"
#include "sql/exec/scan_limit.hpp"

namespace viduvurar::exec {

namespace {

using storage::ScanStep;

inline constexpr std::size_t kPresize = 1024;

// Neither walk tests a predicate, groups or sorts, so a block that asks for any of these is turned
// down here. LIMIT and OFFSET are no obstacle, since both stages apply them after the walk.
bool eligible(const sql::SelectStmt& s) {
  return s.distinct && !s.where_clause && !s.having && s.group_by.empty() && s.joins.empty() && s.order_by.empty() &&
         !s.from_subquery && !s.from_args && !s.from_json_table && !s.columns.empty();
}

// Finds where an entry holds the item's column. The key is searched first, and the slot is the
// column's place in the primary key, not in the table: with primary_key {2, 0}, the column at
// position 0 gives Key{1}. Other columns get their position in the record and the value to use
// when the record lacks them.
std::optional<DistinctColumnSource> source_of(const sql::SelectItem& item, const sql::SelectStmt& s,
                                              const sql::TableSchema& table) {
  if (item.kind != sql::SelectItem::Kind::Expr || !item.expr) return std::nullopt;
  const sql::ColumnDef* col = select_table_column(**item.expr, s, table);
  if (!col || col->generated_kind == sql::GeneratedColumnKind::Virtual) return std::nullopt;
  const auto key = std::find(table.primary_key.begin(), table.primary_key.end(), col->position);
  if (key != table.primary_key.end())
    return DistinctColumnSource{DistinctColumnSource::Key{static_cast<std::size_t>(key - table.primary_key.begin())}};
  DistinctColumnSource::Record r{record_position(table, col->position), sql::Value::null()};
  const AbsentColumnValue absent = absent_column_value(table, col->position);
  // One default is fixed here for the whole walk, so a value that is not constant makes the stage
  // decline. When no value is given, the NULL set above stays.
  if (absent) {
    if (std::holds_alternative<NotConstant>(*absent)) return std::nullopt;
    r.default_value = std::get<sql::Value>(*absent);
  }
  return DistinctColumnSource{std::move(r)};
}

// DISTINCT over expressions of one table's stored columns: the columns the
// list reads, in a decode plan; none when an item is not an expression, holds
// an aggregate, a window call or a nested query, or reads a VIRTUAL column.
std::optional<plan::RowDecoder> expression_decoder(const sql::SelectStmt& s, const sql::TableSchema& table) {
  auto scope = std::make_shared<const eval::ColumnScope>(eval::build_column_scope(table.columns));
  ColumnMarks marks(table.columns.size());
  const std::span<bool> marked = marks.flags();
  for (const sql::SelectItem& item : s.columns) {
    if (item.kind != sql::SelectItem::Kind::Expr || !item.expr) return std::nullopt;
    const sql::Expr& e = **item.expr;
    if (sql::expr_contains_aggregate(e, false) || plan::expr_contains_window_function(e) ||
        !mark_block_columns(e, *scope, marked))
      return std::nullopt;
  }
  // Positions are gathered in ascending table order: marks on columns 0 and 3 give {0, 3}.
  std::vector<std::uint16_t> needed;
  for (std::size_t i = 0; i < marked.size(); ++i) {
    if (!marked[i]) continue;
    if (table.columns[i].generated_kind == sql::GeneratedColumnKind::Virtual) return std::nullopt;
    needed.push_back(static_cast<std::uint16_t>(i));
  }
  // The scope moves into the decoder, and distinct_expressions binds its items against that same
  // scope, so the bound positions match the row the plan was built for.
  plan::RowDecoder d = plan::build_decode_plan(table, std::move(needed), std::move(scope));
  plan::drop_unneeded_key_slots(d, table);
  return d;
}

// The general path's answer without building every row: each entry's read
// columns are decoded into one reused row, the items evaluated into another,
// and only rows new to the set are copied.
Result<QueryResult, sql::SqlError> distinct_expressions(RunView view, const sql::SelectStmt& s,
                                                        const sql::TableSchema& table,
                                                        const plan::RowDecoder& decoder, const CancelToken* token) {
  const eval::ColumnScope& scope = *decoder.scope;
  QueryResult out;
  out.names = projection_names(table.columns, s.columns);
  // Items are compared under their collations, so values that a collation holds equal make one
  // row, and the first one met is returned.
  DistinctSet seen = distinct_set_new(key_collations(s.columns, scope), kPresize);
  Row input(decoder.plan.width);
  Row current;
  current.reserve(s.columns.size());
  eval::RowContext rc = eval::row_context(scope, {}, view.params, token);
  // Column references resolved to the decoded row's positions once, not by name on every row.
  std::vector<sql::Expr> items;
  items.reserve(s.columns.size());
  for (const sql::SelectItem& item : s.columns) items.push_back(eval::bind_column_positions(**item.expr, scope));
  std::size_t n = 0;
  VIDU_TRY(view.walk_entries<sql::SqlError>(
      table.name, [&](ByteView key, ByteView record) -> Result<ScanStep, sql::SqlError> {
        // The counter is read before it grows, so the very first entry polls for a cancel too,
        // then one entry in every kRowPollInterval.
        if ((n++ % kRowPollInterval) == 0 && token && token->is_cancelled()) return Err{sql::SqlError::interrupted()};
        VIDU_TRY(plan::decode_into(decoder, key, record, input, token));
        // The context was built over an empty row, so it must be given the decoded one before any
        // item is evaluated.
        rc.row = input;
        current.clear();
        for (const sql::Expr& item : items)
          current.push_back(VIDU_TRY(eval::eval_expr(item, eval::EvalContext{rc, nullptr})));
        // The row is copied, not moved, because current is filled again for the next entry.
        if (distinct_set_insert(seen, current)) out.rows.push_back(current);
        return ScanStep::Continue;
      }));
  // A cancel that arrives after the last poll would otherwise go unnoticed and the statement would
  // return as if it had finished.
  if (token && token->is_cancelled()) return Err{sql::SqlError::interrupted()};
  // The counts apply to distinct rows, not entries: values 5, 5, 7, 8 with LIMIT 2 OFFSET 1 give 7
  // and 8.
  VIDU_TRY(apply_offset_limit(out.rows, s, view.params));
  return out;
}

}  // namespace

// None means the block does not fit and nothing has been read; once the walk starts, the outcome
// is an answer or an error.
StageResult select_distinct_expressions(RunView view,
                                        const sql::SelectStmt& s,
                                        const sql::TableSchema& table) {
  using Out = std::optional<QueryResult>;
  if (!eligible(s)) return Out();
  const std::optional<plan::RowDecoder> decoder = expression_decoder(s, table);
  if (!decoder) return Out();
  const CancelTokenRef token = view.cancel();
  if (is_cancelled(token)) return Err{sql::SqlError::interrupted()};
  return Out(VIDU_TRY(distinct_expressions(view, s, table, *decoder, token.get())));
}

// Serves lists made up wholly of stored columns. A single item without a direct source declines
// the whole block, as the row routine evaluates no expressions.
StageResult select_distinct_columns(RunView view,
                                    const sql::SelectStmt& s,
                                    const sql::TableSchema& table) {
  using Out = std::optional<QueryResult>;
  if (!eligible(s)) return Out();
  std::vector<DistinctColumnSource> sources;
  for (const sql::SelectItem& item : s.columns) {
    auto src = source_of(item, s, table);
    if (!src) return Out();
    sources.push_back(std::move(*src));
  }
  const CancelTokenRef token = view.cancel();
  if (is_cancelled(token)) return Err{sql::SqlError::interrupted()};
  const eval::ColumnScope scope = eval::build_column_scope(table.columns);
  // The state that lives across entries: the sources in list order, the number of key columns, the
  // set of rows seen, the rows kept and the error slot, which starts empty.
  DistinctColumnsContext context{std::move(sources), table.primary_key.size(),
                                 distinct_set_new(key_collations(s.columns, scope), kPresize), {}, std::nullopt, {}};
  std::size_t n = 0;
  VIDU_TRY(view.walk_entries<sql::SqlError>(
      table.name, [&](ByteView key, ByteView record) -> Result<ScanStep, sql::SqlError> {
        if ((n++ % kRowPollInterval) == 0 && is_cancelled(token)) return Err{sql::SqlError::interrupted()};
        // False reports a failure, with the error left in the context. A duplicate row is not a
        // failure, and the walk goes on past it.
        if (!distinct_columns_row(context, key, record)) return Err{std::move(*context.error)};
        return ScanStep::Continue;
      }));
  if (is_cancelled(token)) return Err{sql::SqlError::interrupted()};
  QueryResult out;
  out.names = projection_names(table.columns, s.columns);
  out.rows = std::move(context.rows);
  VIDU_TRY(apply_offset_limit(out.rows, s, view.params));
  return Out(std::move(out));
}

}  // namespace viduvurar::exec

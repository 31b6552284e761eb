// LATERAL derived tables joined to one FROM table: the table's rows are read
// through the runner and named "qualifier.column"; for each of them the
// derived query, its outer references bound to the row's values, is run and
// its rows appended after the table row (named "alias.column"); a LEFT join
// keeps a table row without matches, padded with NULLs. The ON condition is
// decided on the combined row. The block then runs over the combined rows,
// its own correlated subqueries per row.
//
// Refused with Unsupported naming the feature: a LATERAL first FROM item
// followed by JOIN items (alone it runs as any derived table does), a
// FROM that is not a table, more than one JOIN item, RIGHT and FULL joins, and
// a derived query with WITH or a compound body.
#include <string>

#include "sql/eval/column_scope.hpp"
#include "sql/exec/select/correlated_keys.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/scan_keys.hpp"
#include "sql/exec/select/correlated_filter.hpp"
#include "sql/exec/select/pending_stages.hpp"

namespace viduvurar::exec {

namespace {

constexpr std::size_t kPoll = 256;


void qualify(std::vector<sql::ColumnDef>& out, std::span<const sql::ColumnDef> columns, const std::string& qualifier) {
  for (const sql::ColumnDef& c : columns) {
    sql::ColumnDef named = c;
    named.name = qualifier + "." + eval::to_ascii_lowercase(c.name);
    out.push_back(std::move(named));
  }
}

// The derived query with its outer references bound to `row`.
Result<sql::SelectStmt, sql::SqlError> bound_query(const sql::SelectStmt& query, const OuterLayout& outer,
                                                   std::span<const sql::Value> row) {
  const sql::Expr wrapped{sql::ex::Exists{sql::Box<sql::SelectStmt>(query), false}};
  sql::Expr bound = VIDU_TRY(bind_outer_references(wrapped, outer, row));
  return std::move(*bound.as<sql::ex::Exists>()->subquery);
}

}  // namespace

Result<QueryResult, sql::SqlError> correlated_apply(const sql::SelectStmt& block, SubqueryRunner& runner,
                                                    const CancelToken* cancel) {
  if (block.from_subquery && (*block.from_subquery)->lateral)
    return Err{sql::SqlError::unsupported("LATERAL is not allowed as the first FROM item")};
  if (block.from.empty() || block.from_args || block.from_json_table || block.joins.size() != 1)
    return Err{sql::SqlError::unsupported("LATERAL")};
  const sql::JoinClause& join = block.joins[0];
  const bool left_join = join.join_type == sql::JoinType::Left;
  if (!left_join && join.join_type != sql::JoinType::Inner && join.join_type != sql::JoinType::Cross)
    return Err{sql::SqlError::unsupported("LATERAL")};
  const sql::DerivedTable& derived = **join.subquery;
  const sql::SelectStmt* query = derived.query->body.as<sql::SelectStmt>();
  if (!query || !derived.query->ctes.empty()) return Err{sql::SqlError::unsupported("LATERAL")};

  sql::SelectStmt outer_block;
  outer_block.columns.push_back(sql::SelectItem::all_columns());
  outer_block.from = block.from;
  outer_block.from_alias = block.from_alias;
  std::optional<SourceLayout> left = VIDU_TRY(runner.run_block(outer_block));
  if (!left) return Err{sql::SqlError::unsupported("LATERAL")};
  const std::string qualifier = eval::to_ascii_lowercase(block.from_alias ? *block.from_alias : block.from);
  std::vector<sql::ColumnDef> layout;
  qualify(layout, left->columns, qualifier);
  OuterLayout outer;
  outer.columns = layout;
  const std::size_t left_width = layout.size();

  std::vector<Row> combined;
  std::optional<std::size_t> right_width;
  std::vector<sql::ColumnDef> right_columns;
  const auto run_right = [&](std::span<const sql::Value> row) -> Result<std::vector<Row>, sql::SqlError> {
    const sql::SelectStmt bound = VIDU_TRY(bound_query(*query, outer, row));
    std::optional<SourceLayout> out = VIDU_TRY(runner.run_block(bound));
    if (!out) return Err{sql::SqlError::unsupported("LATERAL")};
    if (!right_width) {
      right_width = out->columns.size();
      right_columns = out->columns;
    }
    return std::move(out->rows);
  };
  // Unmatched rows need the width of the right side: run once over NULLs
  // when no table row gives it.
  if (left->rows.empty()) {
    const std::vector<sql::Value> nulls(left_width);
    VIDU_TRY(run_right(nulls));
  }
  std::vector<std::vector<Row>> matches;
  matches.reserve(left->rows.size());
  for (std::size_t i = 0; i < left->rows.size(); ++i) {
    if (i % kPoll == 0) VIDU_TRY(poll_cancel(cancel));
    matches.push_back(VIDU_TRY(run_right(left->rows[i])));
  }
  qualify(layout, right_columns, eval::to_ascii_lowercase(derived.alias));
  const eval::ColumnScope scope = eval::build_column_scope(layout);
  for (std::size_t i = 0; i < left->rows.size(); ++i) {
    if (i % kPoll == 0) VIDU_TRY(poll_cancel(cancel));
    bool matched = false;
    for (Row& r : matches[i]) {
      Row row = left->rows[i];
      row.insert(row.end(), std::make_move_iterator(r.begin()), std::make_move_iterator(r.end()));
      if (join.on_clause) {
        eval::RowContext rc;
        rc.scope = &scope;
        rc.row = row;
        rc.cancel = cancel;
        if (!filter_passes(VIDU_TRY(eval::eval_expr(**join.on_clause, eval::EvalContext{rc, nullptr})))) continue;
      }
      matched = true;
      combined.push_back(std::move(row));
    }
    if (left_join && !matched) {
      Row row = left->rows[i];
      row.resize(left_width + right_columns.size());
      combined.push_back(std::move(row));
    }
  }
  sql::SelectStmt rest = block;
  rest.joins.clear();
  return apply_correlated_filter(rest, std::move(combined), layout, runner, cancel);
}

}  // namespace viduvurar::exec

// FROM clauses that join LATERAL derived tables: the items are taken left to
// right, each extending the accumulated rows (laid out "qualifier.column").
// A table, view or named result (and a derived table that is not LATERAL)
// is read through the runner and joined by the hash join; a LATERAL item
// is applied per accumulated row:
//   - keyed: a one-table query whose WHERE holds equalities between its
//     columns and accumulated columns (plus conditions on its own columns),
//     selecting plain columns, with literal LIMIT/OFFSET and no ON clause,
//     runs once without the equalities (its ORDER BY kept), its rows indexed
//     by the inner key columns; each accumulated row takes its matches in
//     that order, skipping OFFSET and stopping after LIMIT;
//   - once: a query that reads no accumulated column runs a single time;
//   - per row: otherwise the query, the row's values bound into it, runs
//     for every accumulated row.
// ON is decided on the combined row; LEFT keeps an accumulated row without
// matches, padded with NULLs. The block then runs over the combined rows,
// its own correlated subqueries per row.
//
// Refused with Unsupported naming the feature: a LATERAL first FROM item
// followed by JOIN items, a FROM that is a table function, RIGHT and FULL
// joins of a LATERAL item, a derived query with WITH or a compound body, and
// a subquery in a JOIN condition that reads a joined row.
#include <string>

#include "sql/eval/run_parameters.hpp"
#include "sql/catalog/lookup.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/join/hash_join.hpp"
#include "sql/exec/join/walkers.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/exec/select/correlated_filter.hpp"
#include "sql/exec/select/correlated_keys.hpp"
#include "sql/exec/select/correlation_analysis.hpp"
#include "sql/exec/select/expression_rewrite.hpp"
#include "sql/exec/select/correlated_stages.hpp"
#include "sql/plan/conjuncts.hpp"
#include "sql/translate/classify.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

constexpr std::size_t kLateralPoll = 256;

void qualify(std::vector<sql::ColumnDef>& out, std::span<const sql::ColumnDef> columns, const std::string& qualifier) {
  for (const sql::ColumnDef& c : columns) {
    sql::ColumnDef named = c;
    named.name = qualifier + "." + eval::to_ascii_lowercase(c.name);
    out.push_back(std::move(named));
  }
}

// The accumulated rows and their "qualifier.column" layout.
struct Accumulated {
  std::vector<sql::ColumnDef> layout;
  std::vector<Row> rows;
};

OuterLayout outer_of(const Accumulated& acc, SubqueryRunner& runner) {
  OuterLayout outer;
  outer.columns = acc.layout;
  outer.catalog = runner.catalog();
  outer.named = runner.named_results();
  return outer;
}

// A table, view or named result by name, every column.
Result<SourceLayout, sql::SqlError> load_named(SubqueryRunner& runner, const std::string& name,
                                               const std::optional<std::string>& alias) {
  sql::SelectStmt all;
  all.columns.push_back(sql::SelectItem::all_columns());
  all.from = name;
  all.from_alias = alias;
  std::optional<SourceLayout> out = VIDU_TRY(runner.run_block(all));
  if (!out) return Err{sql::SqlError::unsupported("LATERAL")};
  return std::move(*out);
}

const sql::SelectStmt* single_block(const sql::DerivedTable& d) {
  return d.query->ctes.empty() ? d.query->body.as<sql::SelectStmt>() : nullptr;
}

// The derived query with its outer references bound to `row`.
Result<sql::SelectStmt, sql::SqlError> bound_query(const sql::SelectStmt& query, const OuterLayout& outer,
                                                   std::span<const sql::Value> row) {
  const sql::Expr wrapped{sql::ex::Exists{sql::Box<sql::SelectStmt>(query), false}};
  sql::Expr bound = VIDU_TRY(bind_outer_references(wrapped, outer, row));
  return std::move(*bound.as<sql::ex::Exists>()->subquery);
}

// ---- keyed evaluation -----------------------------------------------------

struct LateralKey {
  std::uint32_t outer = 0;
  std::uint32_t inner = 0;
  sql::Collation collation = sql::Collation::Binary;
};

// The accumulated column a reference names (not an inner one).
std::optional<std::uint32_t> outer_operand(const sql::Expr& e, const eval::ColumnScope& scope,
                                           const NamedColumns& inner) {
  if (const auto* q = e.as<sql::ex::QualifiedColumn>()) {
    if (sql::ascii_iequals(q->table, inner.qualifier)) return std::nullopt;
    const auto* hit = scope.find_full(eval::to_ascii_lowercase(q->table + "." + q->column));
    if (!hit || hit->ambiguous) return std::nullopt;
    return hit->position;
  }
  if (const auto* c = e.as<sql::ex::Column>()) {
    if (inner.find(c->name)) return std::nullopt;
    const auto* hit = scope.find_bare(eval::to_ascii_lowercase(c->name));
    if (!hit || hit->ambiguous) return std::nullopt;
    return hit->position;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> inner_column(const sql::Expr& e, const NamedColumns& inner) {
  if (const auto* q = e.as<sql::ex::QualifiedColumn>())
    return sql::ascii_iequals(q->table, inner.qualifier) ? inner.find(q->column) : std::nullopt;
  if (const auto* c = e.as<sql::ex::Column>()) return inner.find(c->name);
  return std::nullopt;
}

// The key `e` is: inner = outer or outer = inner; the collation is the left
// operand's column's.
std::optional<LateralKey> match_lateral_key(const sql::Expr& e, const Accumulated& acc, const eval::ColumnScope& scope,
                                            const NamedColumns& inner) {
  const auto* b = e.as<sql::ex::BinaryOp>();
  if (!b || b->op != sql::BinOp::Eq) return std::nullopt;
  if (auto o = outer_operand(*b->left, scope, inner))
    if (auto i = inner_column(*b->right, inner)) return LateralKey{*o, *i, acc.layout[*o].collation};
  if (auto i = inner_column(*b->left, inner))
    if (auto o = outer_operand(*b->right, scope, inner)) return LateralKey{*o, *i, inner.columns[*i].collation};
  return std::nullopt;
}

std::optional<std::int64_t> literal_count(const std::optional<sql::Box<sql::Expr>>& e) {
  if (!e) return -1;  // absent
  const auto* l = (*e)->as<sql::ex::Literal>();
  if (!l || !l->value.is(sql::ValueTag::Integer) || l->value.i64_unchecked() < 0) return std::nullopt;
  return l->value.i64_unchecked();
}

bool complex_order(const std::vector<sql::OrderByItem>& order) {
  for (const sql::OrderByItem& o : order) {
    if (o.output_ordinal || o.output_name || sql::expr_contains_aggregate(*o.expr, true)) return true;
    bool v = false;
    expr_has_volatile_call(*o.expr, v);
    if (v) return true;
  }
  return false;
}

// The keyed evaluation of a LATERAL item; false when its shape does not
// qualify (nothing has run then).
Result<bool, sql::SqlError> keyed_lateral(SubqueryRunner& runner, const sql::JoinClause& join,
                                          const sql::DerivedTable& derived, Accumulated& acc,
                                          std::vector<sql::ColumnDef>& right_columns, const CancelToken* cancel) {
  const sql::SelectStmt* q = single_block(derived);
  if (join.on_clause || !q || !runner.catalog() || !runner.named_results()) return false;
  if (!q->joins.empty() || !q->group_by.empty() || q->having || q->distinct || q->from_subquery || q->from_args ||
      q->from_json_table || q->from.empty() || !q->where_clause)
    return false;
  const std::string lowered = eval::to_ascii_lowercase(q->from);
  if (lookup_by_name(*runner.named_results(), lowered)) return false;
  const sql::TableSchema* table = catalog::find_table(*runner.catalog(), lowered);
  if (!table) return false;
  const NamedColumns inner{inner_qualifier(*q), table->columns};
  // The projection: "*" alone, or plain columns of the table.
  std::vector<std::pair<std::string, std::uint32_t>> picks;
  if (q->columns.size() == 1 && q->columns[0].kind == sql::SelectItem::Kind::AllColumns) {
    for (std::uint32_t i = 0; i < table->columns.size(); ++i) picks.emplace_back(table->columns[i].name, i);
  } else {
    for (const sql::SelectItem& item : q->columns) {
      if (item.kind != sql::SelectItem::Kind::Expr) return false;
      const auto at = inner_column(**item.expr, inner);
      if (!at) return false;
      std::string name = item.alias ? *item.alias : table->columns[*at].name;
      if (const auto* c = (*item.expr)->as<sql::ex::Column>(); c && !item.alias) name = c->name;
      if (const auto* c = (*item.expr)->as<sql::ex::QualifiedColumn>(); c && !item.alias) name = c->column;
      picks.emplace_back(std::move(name), *at);
    }
  }
  const std::optional<std::int64_t> limit = literal_count(q->limit), offset = literal_count(q->offset);
  if (!limit || !offset || complex_order(q->order_by)) return false;
  bool volatile_where = false;
  expr_has_volatile_call(**q->where_clause, volatile_where);
  if (volatile_where) return false;
  // Only the WHERE may read the accumulated row.
  const OuterLayout outer = outer_of(acc, runner);
  {
    sql::SelectStmt rest = *q;
    rest.where_clause.reset();
    if (VIDU_TRY(subqueries_read_outer(sql::Expr{sql::ex::Exists{sql::Box<sql::SelectStmt>(rest), false}}, outer)))
      return false;
  }
  const eval::ColumnScope scope = eval::build_column_scope(acc.layout);
  std::vector<LateralKey> keys;
  std::vector<sql::Expr> local;
  for (const sql::Expr* c : plan::split_conjuncts(**q->where_clause)) {
    if (auto key = match_lateral_key(*c, acc, scope, inner)) {
      keys.push_back(*key);
      continue;
    }
    sql::SelectStmt probe;
    probe.columns.push_back(sql::SelectItem::all_columns());
    probe.from = q->from;
    probe.from_alias = q->from_alias;
    probe.where_clause = sql::Box<sql::Expr>(*c);
    if (VIDU_TRY(subqueries_read_outer(sql::Expr{sql::ex::Exists{sql::Box<sql::SelectStmt>(probe), false}}, outer)))
      return false;
    local.push_back(*c);
  }
  if (keys.empty()) return false;

  sql::SelectStmt once;
  once.columns.push_back(sql::SelectItem::all_columns());
  once.from = q->from;
  once.from_alias = q->from_alias;
  if (auto w = and_fold(std::move(local))) once.where_clause = sql::Box<sql::Expr>(std::move(*w));
  once.order_by = q->order_by;
  std::optional<SourceLayout> inner_rows = VIDU_TRY(runner.run_block(once));
  if (!inner_rows) return false;
  VIDU_TRY(sql::poll_token(cancel));
  std::vector<KeyColumn> columns;
  std::vector<std::uint32_t> positions;
  for (const LateralKey& k : keys) {
    columns.push_back(KeyColumn{k.inner, k.collation});
    positions.push_back(k.outer);
  }
  const std::vector<Row>& found = inner_rows->rows;
  const KeyIndex index = VIDU_TRY(build_key_index(found, columns, nullptr, cancel));
  const bool left_join = join.join_type == sql::JoinType::Left;
  const std::size_t skip = *offset < 0 ? 0 : static_cast<std::size_t>(*offset);
  const std::size_t take = *limit < 0 ? SIZE_MAX : static_cast<std::size_t>(*limit);
  std::vector<Row> out;
  std::size_t emitted = 0;
  for (std::size_t i = 0; i < acc.rows.size(); ++i) {
    if (i % kLateralPoll == 0) VIDU_TRY(sql::poll_token(cancel));
    Row& row = acc.rows[i];
    const Row key = extract_key_values(row, positions);
    const std::vector<std::uint32_t> matches = VIDU_TRY(find_matching_rows(index, found, key, cancel));
    std::size_t n = 0;
    for (std::size_t m = skip; m < matches.size() && n < take; ++m, ++n) {
      if (++emitted % kLateralPoll == 0) VIDU_TRY(sql::poll_token(cancel));
      Row combined = row;
      for (const auto& pick : picks) combined.push_back(found[matches[m]][pick.second]);
      out.push_back(std::move(combined));
    }
    if (n == 0 && left_join) {
      row.resize(row.size() + picks.size());
      out.push_back(std::move(row));
    }
  }
  VIDU_TRY(sql::poll_token(cancel));
  for (const auto& pick : picks) {
    sql::ColumnDef c = table->columns[pick.second];
    c.name = pick.first;
    right_columns.push_back(std::move(c));
  }
  acc.rows = std::move(out);
  return true;
}

// ---- once or per row ------------------------------------------------------

Result<void, sql::SqlError> apply_lateral(SubqueryRunner& runner, const sql::JoinClause& join,
                                          const sql::DerivedTable& derived, Accumulated& acc,
                                          const CancelToken* cancel) {
  VIDU_TRY(sql::poll_token(cancel));
  const bool left_join = join.join_type == sql::JoinType::Left;
  if (!left_join && join.join_type != sql::JoinType::Inner && join.join_type != sql::JoinType::Cross)
    return Err{sql::SqlError::unsupported("LATERAL")};
  const sql::SelectStmt* query = single_block(derived);
  if (!query) return Err{sql::SqlError::unsupported("LATERAL")};
  const std::string alias = eval::to_ascii_lowercase(derived.alias);
  const std::size_t left_width = acc.layout.size();
  std::vector<sql::ColumnDef> right_columns;
  if (VIDU_TRY(keyed_lateral(runner, join, derived, acc, right_columns, cancel))) {
    qualify(acc.layout, right_columns, alias);
    return {};
  }
  const OuterLayout outer = outer_of(acc, runner);
  const sql::Expr wrapped{sql::ex::Exists{sql::Box<sql::SelectStmt>(*query), false}};
  const bool correlated = VIDU_TRY(subqueries_read_outer(wrapped, outer));
  std::optional<std::vector<Row>> shared;
  bool named = false;
  const auto run_right = [&](std::span<const sql::Value> row) -> Result<std::vector<Row>, sql::SqlError> {
    if (shared) return *shared;
    std::optional<SourceLayout> out =
        VIDU_TRY(runner.run_block(correlated ? VIDU_TRY(bound_query(*query, outer, row)) : *query));
    if (!out) return Err{sql::SqlError::unsupported("LATERAL")};
    if (!named) {
      // A qualified column without alias names its column bare.
      right_columns = out->columns;
      for (std::size_t i = 0; i < query->columns.size() && i < right_columns.size(); ++i) {
        const sql::SelectItem& item = query->columns[i];
        if (item.kind != sql::SelectItem::Kind::Expr || item.alias) continue;
        if (const auto* q = (*item.expr)->as<sql::ex::QualifiedColumn>()) right_columns[i].name = q->column;
      }
      named = true;
    }
    if (!correlated) shared = out->rows;
    return std::move(out->rows);
  };
  // A query that reads no accumulated column runs once, even over no rows;
  // over no rows, a correlated one runs once over NULLs for its column names.
  if (!correlated) VIDU_TRY(run_right({}));
  if (correlated && acc.rows.empty()) VIDU_TRY(run_right(std::vector<sql::Value>(left_width)));
  std::vector<std::vector<Row>> matches;
  matches.reserve(acc.rows.size());
  for (std::size_t i = 0; i < acc.rows.size(); ++i) {
    if (i % kLateralPoll == 0) VIDU_TRY(sql::poll_token(cancel));
    matches.push_back(VIDU_TRY(run_right(acc.rows[i])));
  }
  std::vector<sql::ColumnDef> layout = acc.layout;
  qualify(layout, right_columns, alias);
  const eval::ColumnScope scope = eval::build_column_scope(layout);
  std::vector<Row> combined;
  for (std::size_t i = 0; i < acc.rows.size(); ++i) {
    if (i % kLateralPoll == 0) VIDU_TRY(sql::poll_token(cancel));
    bool matched = false;
    for (Row& r : matches[i]) {
      Row row = acc.rows[i];
      row.insert(row.end(), std::make_move_iterator(r.begin()), std::make_move_iterator(r.end()));
      if (join.on_clause) {
        if (!filter_passes(VIDU_TRY(eval::eval_in_row(**join.on_clause, scope, row, runner.parameters(), cancel)))) continue;
      }
      matched = true;
      combined.push_back(std::move(row));
    }
    if (left_join && !matched) {
      Row row = std::move(acc.rows[i]);
      row.resize(left_width + right_columns.size());
      combined.push_back(std::move(row));
    }
  }
  acc.layout = std::move(layout);
  acc.rows = std::move(combined);
  return {};
}

// ---- plain items ----------------------------------------------------------

Result<void, sql::SqlError> apply_plain(SubqueryRunner& runner, const sql::JoinClause& join, Accumulated& acc,
                                        const CancelToken* cancel) {
  VIDU_TRY(sql::poll_token(cancel));
  SourceLayout right;
  std::string qualifier;
  if (join.subquery) {
    const sql::SelectStmt* q = single_block(**join.subquery);
    if (!q) return Err{sql::SqlError::unsupported("LATERAL")};
    std::optional<SourceLayout> out = VIDU_TRY(runner.run_block(*q));
    if (!out) return Err{sql::SqlError::unsupported("LATERAL")};
    right = std::move(*out);
    qualifier = eval::to_ascii_lowercase((*join.subquery)->alias);
  } else {
    if (join.table.args) return Err{sql::SqlError::unsupported("LATERAL")};
    right = VIDU_TRY(load_named(runner, join.table.name, join.table.alias));
    qualifier = eval::to_ascii_lowercase(join.table.alias ? *join.table.alias : join.table.name);
  }
  const std::size_t left_width = acc.layout.size();
  qualify(acc.layout, right.columns, qualifier);
  std::optional<sql::Expr> on;
  if (join.on_clause) {
    on = **join.on_clause;
    if (sql::contains_subquery(*on)) {
      if (VIDU_TRY(subqueries_read_outer(*on, outer_of(acc, runner))))
        return Err{sql::SqlError::unsupported("a subquery in a JOIN condition that reads a joined row")};
      on = VIDU_TRY(rewrite_expression(*on, runner));
    }
  }
  sql::JoinClause shaped = join;
  if (on) shaped.on_clause = sql::Box<sql::Expr>(*on);
  const JoinKeys keys = extract_join_keys(shaped, acc.layout, left_width);
  JoinSpec spec;
  spec.kind = join.join_type;
  spec.on = on ? &*on : nullptr;
  spec.layout = &acc.layout;
  spec.left_width = left_width;
  spec.right_width = right.columns.size();
  spec.keys = &keys;
  spec.token = cancel;
  spec.params = runner.parameters();
  acc.rows = VIDU_TRY(execute_join(std::move(acc.rows), right.rows, spec));
  return {};
}

}  // namespace

Result<QueryResult, sql::SqlError> correlated_apply(const sql::SelectStmt& block, SubqueryRunner& runner,
                                                    const CancelToken* cancel) {
  VIDU_TRY(sql::poll_token(cancel));
  if (block.from_subquery && (*block.from_subquery)->lateral)
    return Err{sql::SqlError::unsupported("LATERAL is not allowed as the first FROM item")};
  if (block.from_args || block.from_json_table) return Err{sql::SqlError::unsupported("LATERAL")};
  Accumulated acc;
  if (block.from_subquery) {
    const sql::SelectStmt* q = single_block(**block.from_subquery);
    if (!q) return Err{sql::SqlError::unsupported("LATERAL")};
    std::optional<SourceLayout> first = VIDU_TRY(runner.run_block(*q));
    if (!first) return Err{sql::SqlError::unsupported("LATERAL")};
    qualify(acc.layout, first->columns, eval::to_ascii_lowercase((*block.from_subquery)->alias));
    acc.rows = std::move(first->rows);
  } else {
    SourceLayout first = VIDU_TRY(load_named(runner, block.from, block.from_alias));
    qualify(acc.layout, first.columns, eval::to_ascii_lowercase(block.from_alias ? *block.from_alias : block.from));
    acc.rows = std::move(first.rows);
  }
  for (const sql::JoinClause& join : block.joins) {
    if (join.subquery && (*join.subquery)->lateral)
      VIDU_TRY(apply_lateral(runner, join, **join.subquery, acc, cancel));
    else
      VIDU_TRY(apply_plain(runner, join, acc, cancel));
  }
  sql::SelectStmt rest = block;
  rest.joins.clear();
  rest.from_subquery.reset();
  return apply_correlated_filter(rest, std::move(acc.rows), acc.layout, runner, cancel);
}

}  // namespace viduvurar::exec

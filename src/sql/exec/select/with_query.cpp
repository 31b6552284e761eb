/*
 * Queries are run here by walking down from the whole statement to its parts. The WITH clause is
 * either folded away or materialised into a name map, then the body is dispatched as a block, a
 * compound or a data-modifying statement. Compound operands and CTE bodies come back through the
 * same dispatcher, so they can nest freely. The name map is passed along each step and decides
 * what a FROM name means, while the runner supplies block execution, schema, parameters and
 * cancellation.
 */
#include "sql/exec/select/with_query.hpp"

#include <algorithm>

#include "sql/exec/select/compound.hpp"
#include "sql/exec/scan_limit.hpp"
#include "sql/exec/select/subquery_rewrite.hpp"
#include "sql/exec/select_without_from.hpp"
#include "sql/tree/walk.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

using sql::SqlError;

// Turns a count-only result into zero columns and zero rows, for callers that need a Projection in
// every case. execute_with treats the same situation as an error.
Projection result_or_empty(BodyResult r) {
  if (r.result) return std::move(*r.result);
  return Projection{};
}

bool has_qualified_column(const sql::Expr& e) {
  bool found = false;
  sql::walk_expr(e, [&](const sql::Expr& x) { found = found || x.as<sql::ex::QualifiedColumn>() != nullptr; });
  return found;
}

// A CTE body the inlining can read through: one plain block over a named
// source. Its column list (bare names) is returned in `names`; empty
// `names` with true means `*`.
bool inlinable_cte_body(const sql::SelectStmt& s, std::vector<std::string>& names) {
  // `names` must arrive empty. It may be partly filled when the answer is false, so it is
  // meaningful only after true.
  if (s.from.empty() || !s.joins.empty() || !s.group_by.empty() || s.distinct || s.having || s.limit || s.offset ||
      !s.order_by.empty() || s.from_subquery || s.from_args || s.from_json_table || block_has_subquery(s))
    return false;
  // After merging, the source is known by the CTE's alias, so a condition such as `t.a > 1` would
  // no longer find its qualifier. Bare names carry over unchanged.
  if (s.where_clause && has_qualified_column(**s.where_clause)) return false;
  if (s.columns.size() == 1 && s.columns[0].kind == sql::SelectItem::Kind::AllColumns) return true;
  if (s.columns.empty()) return false;
  for (const sql::SelectItem& item : s.columns) {
    if (item.kind != sql::SelectItem::Kind::Expr || item.alias) return false;
    const auto* c = (*item.expr)->as<sql::ex::Column>();
    if (!c || std::find(names.begin(), names.end(), c->name) != names.end()) return false;
    names.push_back(c->name);
  }
  return true;
}

// Whether every column reference of `e` names a CTE column: a bare name in
// `names` (any name when the CTE is `*`), a qualified one under `alias`.
bool refs_resolve_to_cte(const sql::Expr& e, const std::vector<std::string>& names, bool star,
                         std::string_view alias) {
  // The comparison is exact, so `A` does not match a listed `a`. The only cost is that the CTE is
  // materialised instead of inlined.
  auto listed = [&](const std::string& n) { return star || std::find(names.begin(), names.end(), n) != names.end(); };
  bool ok = true;
  sql::walk_expr(e, [&](const sql::Expr& x) {
    if (const auto* c = x.as<sql::ex::Column>()) {
      ok = ok && listed(c->name);
    } else if (const auto* q = x.as<sql::ex::QualifiedColumn>()) {
      ok = ok && sql::ascii_iequals(q->table, alias) && listed(q->column);
    }
  });
  return ok;
}

// An absent clause passes. One unresolved reference in any checked clause is enough to refuse the
// rewrite, since it could otherwise reach a column of the source table that the CTE does not
// output.
bool block_refs_resolve_to_cte(const sql::SelectStmt& s, const std::vector<std::string>& names, bool star,
                               std::string_view alias) {
  auto check = [&](const sql::Expr& e) { return refs_resolve_to_cte(e, names, star, alias); };
  auto check_opt = [&](const std::optional<sql::Box<sql::Expr>>& e) { return !e || check(**e); };
  if (!check_opt(s.where_clause) || !check_opt(s.limit) || !check_opt(s.offset) || !check_opt(s.having)) return false;
  for (const sql::SelectItem& item : s.columns)
    if (item.kind == sql::SelectItem::Kind::Expr && !check(**item.expr)) return false;
  for (const sql::Expr& g : s.group_by)
    if (!check(g)) return false;
  for (const sql::OrderByItem& o : s.order_by)
    if (!check(*o.expr)) return false;
  return true;
}

}  // namespace

std::optional<sql::Box<sql::Expr>> and_conditions(const std::optional<sql::Box<sql::Expr>>& first,
                                                  const std::optional<sql::Box<sql::Expr>>& second) {
  // Both operands are copied into the new node, so the input trees stay intact and can be used
  // again. With neither present the result is empty, meaning no WHERE at all.
  if (first && second) return sql::Box<sql::Expr>(sql::Expr{sql::ex::BinaryOp{*first, sql::BinOp::And, *second}});
  return first ? first : second;
}

std::optional<sql::SelectBody> try_inline_single_cte(const sql::SelectQuery& query) {
  // Other CTEs would lose their definitions, because only a body is returned and no WITH clause
  // goes with it.
  if (query.ctes.size() != 1 || query.recursive) return std::nullopt;
  const sql::CteDefinition& cte = query.ctes[0];
  if (!cte.column_aliases.empty()) return std::nullopt;
  const auto* inner = cte.body.as<sql::SelectStmt>();
  std::vector<std::string> names;
  if (!inner || !inlinable_cte_body(*inner, names)) return std::nullopt;
  // Unambiguous only after inlinable_cte_body returned true, as an empty select list is refused
  // there.
  const bool star = names.empty();

  const auto* outer = query.body.as<sql::SelectStmt>();
  if (!outer || outer->from.size() != cte.name.size() || !sql::ascii_iequals(outer->from, cte.name) ||
      !outer->joins.empty() || outer->from_args || outer->from_json_table || block_has_subquery(*outer))
    return std::nullopt;
  // An alias hides the CTE's name: in `FROM c AS x`, `x.a` resolves and `c.a` makes the rewrite
  // decline.
  const std::string alias = outer->from_alias ? *outer->from_alias : cte.name;
  if (!block_refs_resolve_to_cte(*outer, names, star, alias)) return std::nullopt;

  sql::SelectStmt merged;
  for (const sql::SelectItem& item : outer->columns) {
    // `WITH c AS (SELECT a, b FROM t WHERE a > 1) SELECT * FROM c WHERE b = 2` becomes `SELECT a,
    // b FROM t AS c WHERE a > 1 AND b = 2`. Keeping the star would expose all columns of t. When
    // the CTE itself is `*`, the star already means the same columns and stays.
    if (item.kind == sql::SelectItem::Kind::AllColumns && !star) {
      merged.columns.insert(merged.columns.end(), inner->columns.begin(), inner->columns.end());
    } else {
      merged.columns.push_back(item);
    }
  }
  merged.from = inner->from;
  merged.from_alias = alias;
  merged.where_clause = and_conditions(inner->where_clause, outer->where_clause);
  // These can be taken from the outer block as they are, because a CTE body with any of them was
  // refused.
  merged.distinct = outer->distinct;
  merged.order_by = outer->order_by;
  merged.limit = outer->limit;
  merged.offset = outer->offset;
  merged.group_by = outer->group_by;
  merged.having = outer->having;
  return sql::SelectBody{sql::Box<sql::SelectStmt>(std::move(merged))};
}

Result<BodyResult, SqlError> SelectRunner::run_data_modifying(const sql::SelectBody& /*body*/,
                                                              const SharedNameMap& /*named*/) {
  // The default for runners that only read; a runner that writes overrides this method.
  return Err{SqlError::unsupported("DML CTE bodies require an active write transaction")};
}

Result<BodyResult, SqlError> execute_query_body(SelectRunner& context, const sql::SelectBody& body,
                                                const SharedNameMap& named) {
  if (const auto* s = body.as<sql::SelectStmt>()) return BodyResult::of(VIDU_TRY(context.execute_select(*s, named)));
  if (const auto* c = body.as<sql::CompoundSelect>()) {
    // The body is const, so the count subqueries are evaluated on a copy and the dispatch starts
    // again with it. This relies on evaluate_count_subqueries leaving no subquery in the counts;
    // otherwise the call would recurse without end.
    if (counts_hold_subquery(c->limit, c->offset)) {
      sql::CompoundSelect counted = *c;
      VIDU_TRY(evaluate_count_subqueries(counted.limit, counted.offset, [&](const sql::SelectStmt& block) {
        return context.execute_select(block, named);
      }));
      return execute_query_body(context, sql::SelectBody{sql::Box<sql::CompoundSelect>(std::move(counted))}, named);
    }
    // With a limit of zero the operands run in their rowless form rather than being skipped, so
    // the compound step still receives both projections. The left operand runs first, and its
    // error keeps the right one from starting.
    const bool none = limit_is_zero(c->limit, context.parameters());
    // An operand without result set counts as no columns and no rows.
    Projection left =
        result_or_empty(VIDU_TRY(execute_query_body(context, none ? without_rows(*c->left) : *c->left, named)));
    Projection right =
        result_or_empty(VIDU_TRY(execute_query_body(context, none ? without_rows(*c->right) : *c->right, named)));
    return BodyResult::of(VIDU_TRY(execute_compound_select(context.schema(), named, *c, std::move(left),
                                                           std::move(right), context.parameters(),
                                                           context.cancel())));
  }
  return context.run_data_modifying(body, named);
}

Result<CteBody, SqlError> run_cte_body(SelectRunner& context, const sql::SelectBody& body,
                                       const SharedNameMap& named) {
  Projection p = result_or_empty(VIDU_TRY(execute_query_body(context, body, named)));
  // Must come before the return, which moves the names whose number is needed here. The same map
  // is used as for execution, so names resolve alike in both.
  std::vector<sql::Collation> collations = body_output_collations(context.schema(), named, body, p.names.size());
  return CteBody{std::move(p.names), std::move(p.rows), std::move(collations)};
}

Result<BodyResult, SqlError> run_query(SelectRunner& context, const sql::SelectQuery& query,
                                       const SharedNameMap& named) {
  if (query.ctes.empty()) return execute_query_body(context, query.body, named);
  // Runs with the enclosing map, in which the CTE is not defined. In `WITH t AS (SELECT * FROM t)
  // SELECT * FROM t`, the merged block therefore reads the t outside the WITH clause, as the CTE's
  // body would.
  if (auto merged = try_inline_single_cte(query)) return execute_query_body(context, *merged, named);
  // Decided once for the whole clause: either every CTE body goes through without_rows or none
  // does.
  const bool none = ctes_need_no_rows(query, context.parameters());
  const CteBodyExecutor executor = [&context, none](const sql::SelectBody& body, const SharedNameMap& map) {
    return run_cte_body(context, none ? without_rows(body) : body, map);
  };
  // The CTEs live in a new map, so the caller's map is unchanged and the names end with this
  // query. A failing CTE returns here, before the main body starts.
  const SharedNameMap scope = VIDU_TRY(execute_cte(query.ctes, query.recursive, named, context.parameters(), context.cancel(), executor));
  return execute_query_body(context, query.body, scope);
}

Result<Projection, SqlError> execute_with(SelectRunner& context, const sql::SelectQuery& query,
                                          const SharedNameMap& named) {
  BodyResult r = VIDU_TRY(run_query(context, query, named));
  // Reached when the body gave only a count, for example a data-modifying one without returned
  // rows.
  if (!r.result) return Err{SqlError::plan("expected Query result")};
  return std::move(*r.result);
}

}  // namespace viduvurar::exec

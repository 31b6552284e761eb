/*
 * Decides by a recursive walk whether a query's result depends on anything besides stored data and
 * parameters. Queries lead to bodies, blocks, relations and expressions, and expressions lead back
 * to blocks through nested queries. One CacheabilityScope is passed by reference through the walk,
 * so code that changes the CTE names has to put them back. A single false anywhere makes the whole
 * answer false.
 */
#include "sql/exec/compiled_select/plan_cacheability.hpp"

#include <optional>

#include "sql/catalog/lookup.hpp"
#include "sql/catalog/system_tables.hpp"
#include "sql/plan/index_paths.hpp"
#include "sql/plan/pushdown.hpp"
#include "sql/translate/classify.hpp"
#include "sql/translate/parse_pipeline.hpp"
#include "sql/tree/volatility.hpp"
#include "sql/types/text_util.hpp"
#include "sql/tree/expr_children.hpp"

namespace viduvurar::exec {

namespace {

using namespace sql::ex;

// Changes a to z only, so the result does not depend on the locale; the function-name tests below
// are given names in this form.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool all_cacheable(CacheabilityScope& scope, const std::vector<sql::Expr>& list) {
  for (const sql::Expr& e : list)
    if (!expr_is_plan_cacheable(scope, e)) return false;
  return true;
}

bool optional_cacheable(CacheabilityScope& scope, const std::optional<sql::Box<sql::Expr>>& e) {
  return !e || expr_is_plan_cacheable(scope, **e);
}

// Stricter than the test for a query's own expressions: a subquery or a parameter is refused
// outright, before the general walk.
bool column_expr_cacheable(CacheabilityScope& scope, const std::optional<sql::Expr>& e) {
  if (!e) return true;
  return !sql::contains_subquery(*e) && !plan::expr_contains_parameter(*e) && expr_is_plan_cacheable(scope, *e);
}

// Looks at every column of the table, so one unsuitable DEFAULT or generated expression rules the
// table out even for queries that do not read that column.
bool columns_cacheable(CacheabilityScope& scope, const std::vector<sql::ColumnDef>& columns) {
  for (const sql::ColumnDef& c : columns)
    if (!column_expr_cacheable(scope, c.default_expr) || !column_expr_cacheable(scope, c.generated_expr)) return false;
  return true;
}

// Some operators are refused whatever their operands, others only for certain path literals. What
// remains depends on both operands.
bool binary_cacheable(CacheabilityScope& scope, const BinaryOp& b) {
  switch (b.op) {
    case sql::BinOp::VectorL2:
    case sql::BinOp::VectorInner:
    case sql::BinOp::VectorCosine:
    case sql::BinOp::JsonPathExistsTz:
    case sql::BinOp::JsonPathMatchTz: return false;
    case sql::BinOp::JsonPathExists:
      if (sql::is_tz_dependent_path_literal(&*b.right)) return false;
      break;
    case sql::BinOp::JsonPathMatch: {
      const auto lt = sql::expr_result_type(*b.left);
      const auto rt = sql::expr_result_type(*b.right);
      // An operand of unknown type counts as a possible match, so the path literal is still
      // tested. A left side known to be Text skips that test, and both operands are then walked as
      // usual.
      const bool json_left = !lt || lt->tag == sql::ValueTag::Json || lt->tag == sql::ValueTag::Jsonb;
      const bool text_right = !rt || rt->tag == sql::ValueTag::Text;
      if (json_left && text_right && sql::is_tz_dependent_path_literal(&*b.right)) return false;
      break;
    }
    default: break;
  }
  return expr_is_plan_cacheable(scope, *b.left) && expr_is_plan_cacheable(scope, *b.right);
}

bool order_items_cacheable(CacheabilityScope& scope, const std::vector<sql::OrderByItem>& items) {
  for (const sql::OrderByItem& o : items)
    if (!expr_is_plan_cacheable(scope, *o.expr)) return false;
  return true;
}

bool body_is_plan_cacheable(CacheabilityScope& scope, const sql::SelectBody& body) {
  if (const sql::SelectStmt* b = body.as<sql::SelectStmt>()) return select_block_is_plan_cacheable(scope, *b);
  if (const sql::CompoundSelect* c = body.as<sql::CompoundSelect>()) {
    // ORDER BY, LIMIT and OFFSET of a compound belong to neither arm, so they are tested here.
    return body_is_plan_cacheable(scope, *c->left) && body_is_plan_cacheable(scope, *c->right) &&
           order_items_cacheable(scope, c->order_by) && optional_cacheable(scope, c->limit) &&
           optional_cacheable(scope, c->offset);
  }
  return false;  // INSERT, UPDATE, DELETE bodies change data
}

}  // namespace

bool table_columns_plan_cacheable(const catalog::Catalog& catalog, const std::vector<sql::ColumnDef>& columns) {
  // Empty name sets are enough: column expressions with subqueries are refused before the walk, so
  // no relation is ever looked up in this scope.
  CacheabilityScope scope{catalog, {}, {}};
  return columns_cacheable(scope, columns);
}

bool expr_is_plan_cacheable(CacheabilityScope& scope, const sql::Expr& e) {
  // A slot filled by an earlier stage is not known when the plan is made.
  if (e.is<InputRef>()) return false;
  if (const auto* b = e.as<BinaryOp>()) return binary_cacheable(scope, *b);
  // This test and the next can only reject. A function that passes still has its arguments walked
  // below, so a volatile call nested in a harmless one is found.
  if (const auto* f = e.as<Function>(); f && !plan::function_is_pushdown_safe(upper_ascii(f->name), f->args))
    return false;
  if (const auto* w = e.as<WindowFunction>();
      w && sql::is_volatile_function_name(upper_ascii(w->name), w->args.size()))
    return false;
  // Leaves are; every other node is when all its children and nested queries are.
  bool cacheable = true;
  // The callback cannot end the walk; once one child has failed, the flag makes the remaining
  // calls do nothing.
  sql::for_each_expr_child(e, sql::kEveryExprChild, [&](const sql::Expr& x) {
    if (cacheable) cacheable = expr_is_plan_cacheable(scope, x);
  });
  sql::for_each_nested_query(e, [&](const sql::SelectStmt& s) {
    if (cacheable) cacheable = select_block_is_plan_cacheable(scope, s);
  });
  return cacheable;
}

// Goes through FROM, the joins, the select list and then the other clauses. A block without FROM
// has no relation to test and rests on its expressions alone.
bool select_block_is_plan_cacheable(CacheabilityScope& scope, const sql::SelectStmt& block) {
  if (block.from_args || block.from_json_table) return false;
  if (block.from_subquery) {
    if (!with_query_is_plan_cacheable(scope, *(*block.from_subquery)->query)) return false;
  } else if (!block.from.empty() && !relation_is_plan_cacheable(scope, block.from)) {
    return false;
  }
  for (const sql::JoinClause& j : block.joins) {
    if (j.table.args) return false;
    if (j.subquery) {
      if (!with_query_is_plan_cacheable(scope, *(*j.subquery)->query)) return false;
    } else if (!relation_is_plan_cacheable(scope, j.table.name)) {
      return false;
    }
    if (!optional_cacheable(scope, j.on_clause)) return false;
  }
  // Items of other kinds need no test, since the columns of the relations were judged above.
  for (const sql::SelectItem& item : block.columns)
    if (item.kind == sql::SelectItem::Kind::Expr && !expr_is_plan_cacheable(scope, **item.expr)) return false;
  return optional_cacheable(scope, block.where_clause) && all_cacheable(scope, block.group_by) &&
         optional_cacheable(scope, block.having) && order_items_cacheable(scope, block.order_by) &&
         optional_cacheable(scope, block.limit) && optional_cacheable(scope, block.offset);
}

bool relation_is_plan_cacheable(CacheabilityScope& scope, std::string_view name) {
  const std::string lowered = sql::ascii_lower(name);
  if (scope.cte_names.count(lowered)) return true;
  if (catalog::find_system_table(scope.catalog, lowered)) return false;
  if (const sql::TableSchema* t = catalog::find_table(scope.catalog, lowered)) return columns_cacheable(scope, t->columns);
  if (const catalog::ViewDefinition* v = catalog::find_view(scope.catalog, lowered)) {
    // Answering true on a second meeting loses nothing: the first visit gives the real answer, and
    // if that is false it carries up through every caller.
    if (!scope.visited_views.insert(lowered).second) return true;
    auto parsed = sql::parse_single_statement(v->sql, false);
    if (!parsed.ok()) return false;
    const auto* query = parsed->as<sql::SelectQuery>();
    if (!query) return false;
    // A view's text does not see the CTEs of the query that names it: an outer CTE t must not hide
    // a stored table t inside the view. The visited views stay in force, as they end cycles.
    std::set<std::string> saved = std::exchange(scope.cte_names, {});
    const bool ok = with_query_is_plan_cacheable(scope, *query);
    scope.cte_names = std::move(saved);
    return ok;
  }
  // Accepted without walking its defining query.
  if (catalog::find_matview(scope.catalog, lowered)) return true;
  return false;
}

bool with_query_is_plan_cacheable(CacheabilityScope& scope, const sql::SelectQuery& query) {
  // Names added here must not reach the enclosing query, so the old set is restored on success and
  // failure alike; the loop breaks instead of returning for that reason.
  std::set<std::string> saved = scope.cte_names;
  bool ok = true;
  for (const sql::CteDefinition& cte : query.ctes) {
    const std::string lowered = sql::ascii_lower(cte.name);
    // A recursive CTE's body names itself.
    if (query.recursive) scope.cte_names.insert(lowered);
    if (!body_is_plan_cacheable(scope, cte.body)) {
      ok = false;
      break;
    }
    // Added only after the body has been walked, so in a non-recursive `WITH t AS (SELECT * FROM
    // t)` the inner t is looked up outside this CTE.
    scope.cte_names.insert(lowered);
  }
  if (ok) ok = body_is_plan_cacheable(scope, query.body);
  scope.cte_names = std::move(saved);
  return ok;
}

}  // namespace viduvurar::exec

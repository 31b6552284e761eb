/*
 * A query that reads a view can take one of two paths here. Either the view's SELECT is folded
 * into the reading block, so that one scan of the table serves both, or the view runs on its own
 * and its rows come back as an intermediate result. Both paths parse the stored text afresh and
 * rely on the same test for a block that merely filters one source. On the second path, outer
 * conditions may first be copied into the parsed query. A thread-local counter, held through a
 * scope guard, bounds how deeply views may run inside one another.
 */
#include "sql/exec/select/views.hpp"

#include "sql/catalog/lookup.hpp"
#include "sql/exec/join/source_filters.hpp"
#include "sql/exec/scan_limit.hpp"
#include "sql/plan/conjuncts.hpp"
#include "sql/exec/select_without_from.hpp"
#include "sql/translate/parse_pipeline.hpp"
#include "sql/tree/walk.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

using sql::SqlError;

// Equals the number of active ViewNesting guards on this thread, so a guard has to be destroyed on
// the thread that created it.
thread_local std::uint32_t t_view_depth = 0;

// The query's block when it only filters one source, else null: `SELECT *`,
// or a list of distinct plain columns each named as itself, with no WITH,
// joins, grouping, DISTINCT, ORDER BY, LIMIT, OFFSET or subquery (projected
// columns are checked against the outer block later).
const sql::SelectStmt* filtering_block(const sql::SelectQuery& q) {
  // WITH items are refused because the callers carry over or change only the body block, and a
  // merged block would lose the definitions.
  if (!q.ctes.empty() || q.recursive) return nullptr;
  const auto* s = q.body.as<sql::SelectStmt>();
  if (!s || !s->joins.empty() || !s->group_by.empty() || s->distinct || s->having || s->limit || s->offset ||
      !s->order_by.empty() || block_has_subquery(*s))
    return nullptr;
  if (s->columns.size() == 1 && s->columns[0].kind == sql::SelectItem::Kind::AllColumns) return s;
  if (s->columns.empty()) return nullptr;
  for (std::size_t i = 0; i < s->columns.size(); ++i) {
    const sql::SelectItem& item = s->columns[i];
    const auto* c = item.kind == sql::SelectItem::Kind::Expr ? (*item.expr)->as<sql::ex::Column>() : nullptr;
    // An alias that differs from the column name is refused, because outer references are matched
    // by column name and read from the table under that same name. `a AS A` passes, `a AS b` does
    // not.
    if (!c || (item.alias && !sql::ascii_iequals(*item.alias, c->name))) return nullptr;
    // Earlier items have already passed the plain column test, so their cast cannot give null
    // here. A repeated name such as `a, A` declines.
    for (std::size_t j = 0; j < i; ++j)
      if (sql::ascii_iequals((*s->columns[j].expr)->as<sql::ex::Column>()->name, c->name)) return nullptr;
  }
  return s;
}

// As filtering_block, for a view without a column list.
const sql::SelectStmt* filtering_view_block(const catalog::ViewDefinition& view, const sql::SelectQuery& q) {
  // A column list renames the outputs, so an outer reference could no longer be looked up by name
  // in the table.
  return view.column_aliases.empty() ? filtering_block(q) : nullptr;
}

// Reads the first item unchecked, so `inner` must come from filtering_block, which never returns a
// block with an empty list.
bool projects_all(const sql::SelectStmt& inner) { return inner.columns[0].kind == sql::SelectItem::Kind::AllColumns; }

// Requires a list of plain columns, since each item is dereferenced as a Column. Callers must rule
// out `*` with projects_all first.
bool projected(const sql::SelectStmt& inner, std::string_view name) {
  for (const sql::SelectItem& item : inner.columns)
    if (sql::ascii_iequals((*item.expr)->as<sql::ex::Column>()->name, name)) return true;
  return false;
}

// Whether every column the outer block reads is one the projecting view
// outputs (by name, or qualified by the view's name or the outer alias), so
// that reading the table directly sees exactly the view's columns; a nested
// query or a statement row reference declines.
bool outer_reads_projected_columns(const sql::SelectStmt& outer, const sql::SelectStmt& inner,
                                   std::string_view qualifier) {
  // The walk below does not enter nested queries, so a block that holds one is refused up front
  // rather than passed with its references unread.
  if (!outer.joins.empty() || block_has_subquery(outer)) return false;
  bool ok = true;
  auto check = [&](const sql::Expr& e) {
    sql::walk_expr(
        e,
        [&](const sql::Expr& x) {
          if (const auto* c = x.as<sql::ex::Column>()) {
            ok = ok && projected(inner, c->name);
          } else if (const auto* q = x.as<sql::ex::QualifiedColumn>()) {
            // The qualifier must be the name under which the outer block knows the view. With `v
            // AS x`, `x.a` passes if the view lists `a`, while `v.a` declines.
            ok = ok && sql::ascii_iequals(q->table, qualifier) && projected(inner, q->column);
          } else if (x.is<sql::ex::InputRef>()) {
            ok = false;
          }
        },
        /*enter_queries=*/false);
  };
  for (const sql::SelectItem& item : outer.columns) {
    // A bare `*` needs no check because expand_view_columns later replaces it with the view's
    // list. Any other kind of item that is not an expression declines.
    if (item.kind == sql::SelectItem::Kind::Expr) check(**item.expr);
    else if (item.kind != sql::SelectItem::Kind::AllColumns) return false;
  }
  if (outer.where_clause) check(**outer.where_clause);
  for (const sql::Expr& g : outer.group_by) check(g);
  if (outer.having) check(**outer.having);
  for (const sql::OrderByItem& o : outer.order_by)
    if (!o.output_ordinal && !o.output_name) check(*o.expr);
  return ok;
}

// The outer select list with `*` replaced by the view's own items.
std::vector<sql::SelectItem> expand_view_columns(const sql::SelectStmt& outer, const sql::SelectStmt& inner) {
  // Order is kept, and the view's items take the place of the star: over a view listing a and b,
  // `*, a + 1` becomes `a, b, a + 1`.
  std::vector<sql::SelectItem> out;
  for (const sql::SelectItem& item : outer.columns) {
    if (item.kind == sql::SelectItem::Kind::AllColumns)
      out.insert(out.end(), inner.columns.begin(), inner.columns.end());
    else
      out.push_back(item);
  }
  return out;
}

// Whether every column `conjunct` reads is one the filtering block outputs:
// bare, or qualified by `qualifier`.
bool reads_only_projected(const sql::Expr& conjunct, const sql::SelectStmt& inner, std::string_view qualifier) {
  // A conjunct without any column reference passes, as nothing in the walk clears the flag.
  // Testing projects_all before projected matters, because projected cannot read a `*` item.
  bool ok = true;
  sql::walk_expr(
      conjunct,
      [&](const sql::Expr& x) {
        if (const auto* c = x.as<sql::ex::Column>())
          ok = ok && (projects_all(inner) || projected(inner, c->name));
        else if (const auto* q = x.as<sql::ex::QualifiedColumn>())
          ok = ok && sql::ascii_iequals(q->table, qualifier) && (projects_all(inner) || projected(inner, q->column));
        else if (x.is<sql::ex::InputRef>())
          ok = false;
      },
      /*enter_queries=*/false);
  return ok;
}

}  // namespace

// Changes `inner` in place and returns silently when nothing can be pushed. That is harmless
// because the outer block keeps its full WHERE. For `a > 1 AND v.b = 2` over a view `SELECT a, b
// FROM t WHERE c = 3`, the inner WHERE can become `c = 3 AND (a > 1 AND b = 2)`.
void push_outer_conjuncts(sql::SelectQuery& inner, const sql::SelectStmt& outer, std::string_view qualifier,
                          const sql::SchemaLookup& schema, const SharedNameMap& named,
                          std::span<const sql::Value> params) {
  if (!outer.where_clause || !outer.joins.empty()) return;
  if (filtering_block(inner) == nullptr) return;
  auto* block = inner.body.as<sql::SelectStmt>();
  if (block->from_subquery || block->from_args || block->from_json_table) return;
  const sql::TableSchema* table = schema.find_table(block->from);
  // A named result with the table's name would be read in its place, and the failure test below,
  // made against the stored table's schema, would then be about the wrong source.
  if (table == nullptr || name_map_has_nocase(named, sql::ascii_lower(block->from))) return;
  std::optional<sql::Box<sql::Expr>> pushed;
  for (const sql::Expr* conjunct : plan::split_conjuncts(**outer.where_clause)) {
    // Each conjunct is judged alone, so one that reads a hidden column is left to the outer block
    // while its neighbours are still pushed.
    if (!reads_only_projected(*conjunct, *block, qualifier)) continue;
    // The inner block does not know the outer alias, so `x.a` has to become `a`. The copy is
    // stripped and the outer expression stays as it was.
    sql::Expr bare = without_qualifiers(*conjunct);
    // Pushed down, a conjunct may meet rows that the view's own WHERE would have dropped, so one
    // that could raise an error on such a row must stay outside.
    if (!where_cannot_fail(bare, *table, params)) continue;
    pushed = and_conditions(pushed, std::optional<sql::Box<sql::Expr>>(sql::Box<sql::Expr>(std::move(bare))));
  }
  if (pushed) block->where_clause = and_conditions(block->where_clause, pushed);
}

Result<ViewNesting, SqlError> ViewNesting::enter(std::string_view view_name) {
  // The test precedes the increment: at depth 31 the call succeeds and makes it 32, at 32 it fails
  // with the count unchanged, so a failed entry has nothing to undo.
  if (t_view_depth >= kMaxViewNesting) return Err{SqlError::circular_view_reference(std::string(view_name))};
  ++t_view_depth;
  return ViewNesting();
}

ViewNesting::~ViewNesting() {
  // A moved-from guard is inactive, so passing the guard through a Result uncounts the entry once,
  // not once per temporary.
  if (active_) --t_view_depth;
}

std::uint32_t ViewNesting::depth() noexcept { return t_view_depth; }

// An empty optional means the caller has to execute the view instead; an error arises only from
// parsing the stored text.
Result<std::optional<sql::SelectStmt>, SqlError> inline_simple_view(const sql::SelectStmt& outer,
                                                                    const catalog::Catalog& catalog,
                                                                    const catalog::ViewDefinition& view,
                                                                    const SharedNameMap& named,
                                                                    std::span<const sql::Value> params) {
  // Owns the tree that `query` and `inner` point into, so it must live until the merged block has
  // copied what it needs.
  const sql::Statement statement = VIDU_TRY(sql::parse_single_statement(view.sql, false));
  const auto* query = statement.as<sql::SelectQuery>();
  if (!query) return std::optional<sql::SelectStmt>{};
  const sql::SelectStmt* inner = filtering_view_block(view, *query);
  if (!inner || !outer.joins.empty()) return std::optional<sql::SelectStmt>{};
  const std::string table = sql::ascii_lower(inner->from);
  // The view's body must not see the statement's named results, but a merged block would. If the
  // statement has a CTE called like the view's table, merging would read the CTE, so it declines.
  if (!catalog::find_table(catalog, table) || name_map_has_nocase(named, table))
    return std::optional<sql::SelectStmt>{};

  const std::string qualifier = outer.from_alias ? *outer.from_alias : sql::ascii_lower(outer.from);
  // The executed view never tests the outer WHERE on a row its own WHERE
  // drops; merged, both are tested on every row, so the outer one must not
  // be able to fail.
  if (!projects_all(*inner) &&
      (!outer_reads_projected_columns(outer, *inner, qualifier) ||
       (outer.where_clause && !where_cannot_fail(**outer.where_clause, *catalog::find_table(catalog, table), params))))
    return std::optional<sql::SelectStmt>{};

  sql::SelectStmt merged;
  merged.columns = projects_all(*inner) ? outer.columns : expand_view_columns(outer, *inner);
  sql::copy_from_source(*inner, merged);
  // Set after the source is copied, so that outer references such as `x.a` resolve whatever alias
  // the view's own block used.
  merged.from_alias = qualifier;
  merged.where_clause = and_conditions(inner->where_clause, outer.where_clause);
  // The remaining clauses come from the outer block alone; filtering_block has ensured that the
  // view has none of its own to lose.
  merged.distinct = outer.distinct;
  merged.order_by = outer.order_by;
  merged.limit = outer.limit;
  merged.offset = outer.offset;
  merged.group_by = outer.group_by;
  merged.having = outer.having;
  return std::optional<sql::SelectStmt>(std::move(merged));
}

Result<sql::SelectQuery, SqlError> parse_view_query(const catalog::ViewDefinition& view) {
  sql::Statement statement = VIDU_TRY(sql::parse_single_statement(view.sql, false));
  auto* query = std::get_if<sql::SelectQuery>(&statement.node);
  if (!query) return Err{SqlError::invalid_value("view body is not a SELECT")};
  return std::move(*query);
}

// With three result columns and two aliases, the first two are renamed and the third keeps the
// name the query gave it.
IntermediateResult view_result_of(const catalog::ViewDefinition& view, const sql::SelectQuery& query,
                                  Projection rows, const sql::SchemaLookup& schema) {
  IntermediateResult out;
  out.columns = std::move(rows.names);
  for (std::size_t i = 0; i < out.columns.size() && i < view.column_aliases.size(); ++i)
    out.columns[i] = view.column_aliases[i];
  // The count is taken from `out.columns` because `rows.names` has already been moved from.
  const std::vector<std::uint8_t> bytes = sql::query_output_collations(schema, {}, query, out.columns.size());
  out.collations.reserve(bytes.size());
  for (std::uint8_t b : bytes) out.collations.push_back(static_cast<sql::Collation>(b));
  out.rows = std::move(rows.rows);
  return out;
}

Result<IntermediateResult, SqlError> execute_view(SelectRunner& context, const catalog::ViewDefinition& view,
                                                  std::span<const sql::Value> params, const sql::SelectStmt* outer) {
  // Taken before parsing and held until return, so views that execute_with meets while running
  // this one count as nested in it.
  const ViewNesting nesting = VIDU_TRY(ViewNesting::enter(view.name));
  sql::SelectQuery query = VIDU_TRY(parse_view_query(view));
  // With a column list, the outer names are not those of the inner block, so no conjunct is
  // pushed. The empty map matches the one given to execute_with below, so both agree on which
  // table the name means.
  if (outer != nullptr && view.column_aliases.empty())
    push_outer_conjuncts(query, *outer, outer->from_alias ? *outer->from_alias : sql::ascii_lower(outer->from),
                         context.schema(), SharedNameMap{}, params);
  Projection rows = VIDU_TRY(execute_with(context, query, SharedNameMap{}));
  return view_result_of(view, query, std::move(rows), context.schema());
}

}  // namespace viduvurar::exec

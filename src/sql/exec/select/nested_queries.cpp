/*
 * Runs nested SELECT blocks and turns their results into sources that an outer block can read. A
 * block goes through execute_select with the runner's view, catalog and named results. A failure
 * is passed on as it is, while a result goes to source_layout_with, which joins column names,
 * positions and collations and takes over the rows. The remaining functions compute a stored
 * view's rows as a shared result, or tell from names alone what an expression or a JOIN list
 * refers to.
 */
#include "sql/exec/select/nested_queries.hpp"

#include "sql/catalog/lookup.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/exec/select/dispatch.hpp"
#include "sql/exec/select/named_sources.hpp"
#include "sql/exec/select/correlated_stages.hpp"
#include "sql/exec/select/select_runners.hpp"
#include "sql/exec/select/views.hpp"

namespace viduvurar::exec {

namespace {

// The collation derivation takes a whole query, so the block is copied into the body of a fresh
// one; the caller's block stays unchanged.
sql::SelectQuery as_query(const sql::SelectStmt& block) {
  sql::SelectQuery q;
  q.body.node = sql::Box<sql::SelectStmt>(block);
  return q;
}

// The layout of a block's result; `collations`, when given, are the ones an
// earlier run of the same block tree derived.
Result<std::optional<SourceLayout>, sql::SqlError> layout_of(Result<QueryResult, sql::SqlError> r,
                                                             const catalog::Catalog& catalog,
                                                             const SharedNameMap& named, const sql::SelectStmt& block,
                                                             std::span<const sql::Collation> collations = {}) {
  if (!r.ok()) return Err{std::move(r).error()};
  return std::optional<SourceLayout>(
      VIDU_TRY(source_layout_with(catalog, named, block, std::move(r).value(), collations)));
}

}  // namespace

// Uses the same derivation as source_layout_with, so the answer can be handed to
// run_block_collated for later runs of the block, as long as `columns` equals the number of names
// the result will carry.
std::vector<sql::Collation> block_result_collations(const catalog::Catalog& catalog, const SharedNameMap& named,
                                                    const sql::SelectStmt& block, std::size_t columns) {
  return column_flag_mask(catalog, named, as_query(block), columns);
}

Result<SourceLayout, sql::SqlError> derive_source_layout(const catalog::Catalog& catalog, const SharedNameMap& named,
                                                         const sql::SelectStmt& block, QueryResult result) {
  return source_layout_with(catalog, named, block, std::move(result), {});
}

// Consumes the result: names and rows are moved out of it, not copied. Its names decide the number
// of columns.
Result<SourceLayout, sql::SqlError> source_layout_with(const catalog::Catalog& catalog, const SharedNameMap& named,
                                                       const sql::SelectStmt& block, QueryResult result,
                                                       std::span<const sql::Collation> known) {
  SourceLayout out;
  // A result without names keeps an empty column list and skips the derivation, but its rows are
  // still passed on.
  if (!result.names.empty()) {
    // The loop below indexes one collation per name, so known collations are used only when the
    // counts match. With 3 names and 2 known entries, the 2 are ignored and 3 are derived.
    const std::vector<sql::Collation> collations =
        known.size() == result.names.size() ? std::vector<sql::Collation>(known.begin(), known.end())
                                            : column_flag_mask(catalog, named, as_query(block), result.names.size());
    out.columns.reserve(result.names.size());
    for (std::size_t i = 0; i < result.names.size(); ++i) {
      sql::ColumnDef c;
      c.name = std::move(result.names[i]);
      c.position = static_cast<std::uint16_t>(i);
      c.collation = collations[i];
      out.columns.push_back(std::move(c));
    }
  }
  out.rows = std::move(result.rows);
  return out;
}

Result<std::optional<SourceLayout>, sql::SqlError> ViewSubqueries::run_block(const sql::SelectStmt& block) {
  return layout_of(execute_select(view_, catalog_, block, named_), catalog_, named_, block);
}

// The block is still executed in full; passing collations saves only their derivation.
Result<std::optional<SourceLayout>, sql::SqlError> ViewSubqueries::run_block_collated(
    const sql::SelectStmt& block, std::span<const sql::Collation> collations) {
  return layout_of(execute_select(view_, catalog_, block, named_), catalog_, named_, block, collations);
}

// The outer source is presented as a scope of one source. With alias `o` on `orders` the
// description starts {o, orders}; without an alias it starts {orders, orders}.
Result<bool, sql::SqlError> subquery_refers_outer_scope(const catalog::Catalog& catalog, const SharedNameMap& named,
                                                        const sql::Expr& e, const OuterSource& outer) {
  const SourceDescription d{outer.alias ? *outer.alias : outer.name, outer.name, outer.columns};
  const std::vector<SourceNames> names = build_qualifier_names(std::span<const SourceDescription>(&d, 1));
  return rewrite_outer_refs(catalog, named, e, names, nullptr);
}

// The rows are moved into one const object, so holders of the returned pointer share it without
// copying. If the view fails, its error is returned and nothing is shared.
Result<SharedResult, sql::SqlError> run_stored_view(RunView view, const catalog::Catalog& catalog,
                                                    const catalog::ViewDefinition& definition) {
  ViewSelectRunner runner(view, catalog);
  IntermediateResult r = VIDU_TRY(execute_view(runner, definition, view.params));
  return SharedResult(std::make_shared<const IntermediateResult>(std::move(r)));
}

// Looks at the JOIN clauses alone, so the block's first source needs its own check. An empty list
// gives false.
bool joins_name_named_result(const std::vector<sql::JoinClause>& joins, const SharedNameMap& named) {
  for (const sql::JoinClause& j : joins)
    if (named.find(eval::to_ascii_lowercase(j.table.name)) != named.end()) return true;
  return false;
}

// The name is lowercased once because both lookups use that form, and the scan stops at the first
// match.
bool joins_name_view_or_system_table(const std::vector<sql::JoinClause>& joins, const catalog::Catalog& catalog) {
  for (const sql::JoinClause& j : joins) {
    const std::string lowered = eval::to_ascii_lowercase(j.table.name);
    if (catalog::find_view(catalog, lowered) || bind::resolve_relation_name(lowered, catalog)) return true;
  }
  return false;
}

}  // namespace viduvurar::exec

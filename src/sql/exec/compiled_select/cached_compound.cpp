/*
 * Compiles a compound of two bare column lists into a plan of table positions, then runs it over
 * operand rows kept between executions. Compilation checks and resolves each operand on its own,
 * then takes the output names and collations from the left one. A run asks for the inputs of its
 * snapshot's generation, which are reused or read again under the cache's mutex, and combines them
 * after the lock is released. The left operand is at index 0 and the right at index 1 in both the
 * plan and the cached rows.
 */
#include "sql/exec/compiled_select/cached_compound.hpp"

#include <algorithm>

#include "sql/catalog/lookup.hpp"
#include "sql/catalog/schema_lookup.hpp"
#include "sql/exec/compiled_select/plan_cacheability.hpp"
#include "sql/exec/join/join_chain.hpp"
#include "sql/exec/select/compound.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/exec/output_columns.hpp"
#include "sql/exec/row_set.hpp"
#include "sql/plan/expr_facts.hpp"
#include "sql/translate/classify.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

// Resolves one operand to table positions, or gives nothing as soon as it meets a shape outside
// the plan. A nested compound fails the first test, since its body is not a plain SELECT.
std::optional<CompoundSide> compile_side(const catalog::Catalog& catalog, const sql::SelectBody& body) {
  const sql::SelectStmt* b = body.as<sql::SelectStmt>();
  if (!b) return std::nullopt;
  if (b->where_clause || !b->joins.empty() || !b->group_by.empty() || b->having || b->distinct ||
      !b->order_by.empty() || b->limit || b->offset || b->from_subquery || b->from_args || b->from_json_table)
    return std::nullopt;
  // An empty name means there is no base table to read. Views are ruled out before the table
  // lookup because their rows come from a query of their own.
  const std::string name = sql::ascii_lower(b->from);
  if (name.empty() || catalog::find_view(catalog, name) || catalog::find_matview(catalog, name)) return std::nullopt;
  const sql::TableSchema* table = catalog::find_table(catalog, name);
  if (!table || !table_columns_plan_cacheable(catalog, table->columns)) return std::nullopt;
  CompoundSide side;
  // The plan holds its own copy of the schema, so a later run does not reach back into the catalog
  // for it.
  side.table = *table;
  for (const sql::SelectItem& item : b->columns) {
    if (item.kind == sql::SelectItem::Kind::AllColumns) {
      // A star adds the position of each table column in schema order, at the place where it
      // stands in the select list.
      for (const sql::ColumnDef& c : table->columns) side.output_positions.push_back(c.position);
      continue;
    }
    if (item.kind != sql::SelectItem::Kind::Expr) return std::nullopt;
    const sql::Expr& e = **item.expr;
    if (plan::expr_contains_window_function(e) || sql::expr_contains_aggregate(e, false) ||
        sql::contains_subquery(e))
      return std::nullopt;
    std::string column;
    if (const auto* c = e.as<sql::ex::Column>()) {
      column = sql::ascii_lower(c->name);
    } else if (const auto* q = e.as<sql::ex::QualifiedColumn>()) {
      column = sql::ascii_lower(q->column);
    } else {
      return std::nullopt;
    }
    const auto found = std::find_if(table->columns.begin(), table->columns.end(),
                                    [&](const sql::ColumnDef& c) { return c.name == column; });
    if (found == table->columns.end()) return std::nullopt;
    side.output_positions.push_back(found->position);
  }
  // Reading needs each column once, while the output keeps order and repeats. For SELECT c, a, c
  // with a at position 0 and c at 2, output_positions is 2, 0, 2 and needed_columns becomes 0, 2.
  side.needed_columns = side.output_positions;
  std::sort(side.needed_columns.begin(), side.needed_columns.end());
  side.needed_columns.erase(std::unique(side.needed_columns.begin(), side.needed_columns.end()),
                            side.needed_columns.end());
  return side;
}

Result<std::shared_ptr<const CompoundInputs>, sql::SqlError> compound_inputs(const CompoundPlan& plan,
                                                                             CompoundInputCache& cache,
                                                                             storage::ReadTxn& snapshot,
                                                                             const CancelToken* token) {
  std::lock_guard<std::mutex> lock(cache.mutex);
  // The generations must be equal; a newer entry does not serve an older snapshot. A run at
  // generation 7 that finds rows of generation 8 reads its own and replaces the entry.
  if (cache.inputs && cache.inputs->generation == snapshot.generation()) return cache.inputs;
  auto built = std::make_shared<CompoundInputs>();
  built->generation = snapshot.generation();
  for (const CompoundSide& side : plan.sides) {
    VIDU_TRY(sql::poll_token(token));
    // Read whole, without a filter, and kept across runs: no parameter takes part.
    std::vector<Row> rows = VIDU_TRY(table_source_rows(RunView(snapshot, {}), side.table, &side.needed_columns));
    std::vector<Row> out;
    out.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      VIDU_TRY(poll_row(i, token));
      Row r;
      r.reserve(side.output_positions.size());
      // Source rows are indexed by table position even though only the needed columns were
      // requested. This step puts the values in select-list order, and a column selected twice is
      // copied twice.
      for (std::uint16_t p : side.output_positions) r.push_back(rows[i][p]);
      out.push_back(std::move(r));
    }
    built->side_rows.push_back(std::move(out));
  }
  // Stored only once both sides are complete, so an early return on error or cancellation leaves
  // the previous entry in place. Runs still combining that entry's rows keep them alive through
  // their own shared pointer.
  cache.inputs = std::move(built);
  return cache.inputs;
}

}  // namespace

std::optional<CompoundPlan> compile_compound_plan(const catalog::Catalog& catalog, const sql::CompoundSelect& c) {
  if (!c.order_by.empty() || c.limit || c.offset) return std::nullopt;
  std::optional<CompoundSide> left = compile_side(catalog, *c.left);
  if (!left) return std::nullopt;
  std::optional<CompoundSide> right = compile_side(catalog, *c.right);
  // Operands of different widths get no plan here, so combining can rely on rows of equal length.
  if (!right || left->output_positions.size() != right->output_positions.size()) return std::nullopt;
  CompoundPlan plan;
  // The dereference holds because compile_side accepted the left body, which it does only for a
  // SelectStmt.
  const sql::SelectStmt& left_block = *c.left->as<sql::SelectStmt>();
  for (const sql::ColumnDef& col : build_select_output_columns(left_block.columns, left->table.columns))
    plan.output_names.push_back(col.name);
  const catalog::CatalogSchemaLookup schema(catalog);
  plan.collations = body_output_collations(schema, SharedNameMap{}, *c.left, plan.output_names.size());
  plan.all = c.all;
  plan.op = c.op;
  // The sides are moved last, since the output names above are still built from the left side's
  // table. Their order matters to EXCEPT, where swapping the operands changes the answer.
  plan.sides.push_back(std::move(*left));
  plan.sides.push_back(std::move(*right));
  return plan;
}

Result<QueryResult, sql::SqlError> execute_cached_compound(const CompoundPlan& plan, CompoundInputCache& cache,
                                                           storage::ReadTxn& snapshot) {
  const CancelTokenRef token_ref = snapshot.cancel();
  const CancelToken* token = token_ref.get();
  VIDU_TRY(sql::poll_token(token));
  const std::shared_ptr<const CompoundInputs> inputs = VIDU_TRY(compound_inputs(plan, cache, snapshot, token));
  QueryResult out;
  out.names = plan.output_names;
  out.rows = VIDU_TRY(combine_compound_rows(plan.op, plan.all, inputs->side_rows[0], inputs->side_rows[1],
                                            plan.collations, token));
  VIDU_TRY(sql::poll_token(token));
  return out;
}

}  // namespace viduvurar::exec

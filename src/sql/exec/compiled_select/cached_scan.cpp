/*
 * Compiles a SELECT block over one stored table into a ScanPlan and runs that plan against a read
 * snapshot. Compilation asks the planner for a single-table plan first and falls back to the
 * trivial whole-table form; both prepare the column scope, projection, decoder and output names
 * once. A run then takes the leaf scan, a primary-key read when a key can be built, or a fresh
 * choice of access path. The plan is const during a run, so what changes between runs comes from
 * the snapshot, the parameters and the caller's leaf list. The block passed to a run has to be the
 * one compiled, because its WHERE clause is evaluated in the plan's scope.
 */
#include "sql/exec/compiled_select/cached_scan.hpp"
#include "sql/exec/scan_limit.hpp"

#include <algorithm>

#include "sql/catalog/lookup.hpp"
#include "sql/catalog/system_tables.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/eval/run_parameters.hpp"
#include "sql/exec/compiled_select/plan_cacheability.hpp"
#include "sql/exec/projection.hpp"
#include "sql/exec/scan/covering_walk.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/exec/scan/table_scan.hpp"
#include "sql/exec/select/pipeline.hpp"
#include "sql/plan/planner.hpp"
#include "sql/plan/single_table_plan.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

// Gathers column positions from the select list and the WHERE clause only, so it suits blocks that
// have no other clause reading columns. A select list naming positions 1 and 0 with a WHERE on
// position 1 gathers 1, 0, 1 and returns 0, 1.
std::vector<std::uint16_t> block_columns(const sql::SelectStmt& block, const sql::TableSchema& table) {
  std::vector<std::uint16_t> needed;
  for (const sql::SelectItem& item : block.columns) {
    // An item that is not an expression takes the whole table, so neither the remaining items nor
    // the WHERE clause could add a column.
    if (item.kind != sql::SelectItem::Kind::Expr) {
      needed = plan::identity_permutation(table.columns.size());
      return needed;
    }
    const std::vector<std::uint16_t> more = plan::referenced_columns(**item.expr, table);
    needed.insert(needed.end(), more.begin(), more.end());
  }
  if (block.where_clause) {
    const std::vector<std::uint16_t> more = plan::referenced_columns(**block.where_clause, table);
    needed.insert(needed.end(), more.begin(), more.end());
  }
  // std::unique drops adjacent repeats only, so the sort has to come first.
  std::sort(needed.begin(), needed.end());
  needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
  return needed;
}

// The equalities among the top-level AND conjuncts of a WHERE clause.
void collect_equalities(const sql::Expr& e, std::vector<const sql::Expr*>& out) {
  // Descends through AND alone, since an equality below OR need not hold for a qualifying row: `a
  // = 1 AND (b = 2 OR c = 3)` yields just `a = 1`. Left goes before right, which keeps the written
  // order that the last-equality rule of key_among_conjuncts depends on.
  if (const auto* b = e.as<sql::ex::BinaryOp>()) {
    if (b->op == sql::BinOp::And) {
      collect_equalities(*b->left, out);
      collect_equalities(*b->right, out);
    } else if (b->op == sql::BinOp::Eq) {
      out.push_back(&e);
    }
  }
}

// Key terms from the primary-key equalities among the WHERE clause's AND
// conjuncts when the other conjuncts keep the whole clause from being a
// plain key lookup: the looked-up row is still tested against the whole
// clause, so only that one row can qualify. A column pinned twice takes its
// last equality, as the planner's key path does.
std::optional<std::vector<plan::KeyItem>> key_among_conjuncts(const sql::SelectStmt& block,
                                                              const sql::TableSchema& table) {
  // An empty return is no error here: compile_scan_plan then leaves key_terms unset and each run
  // chooses its access path anew.
  if (!block.where_clause) return std::nullopt;
  std::vector<const sql::Expr*> equalities;
  collect_equalities(**block.where_clause, equalities);
  if (equalities.empty()) return std::nullopt;
  std::vector<std::optional<plan::KeyItem>> slots(table.primary_key.size());
  for (const sql::Expr* e : equalities) {
    // Each equality fills a scratch vector of its own, and merging it overwrites the earlier slot.
    // `k = 1 AND k = 2` leaves 2; the row with key 2 then fails the whole WHERE clause in
    // lookup_result, so the answer is empty, as it must be.
    std::vector<std::optional<plan::KeyItem>> one(table.primary_key.size());
    if (!plan::collect_pk_equalities(*e, table, one)) continue;
    for (std::size_t k = 0; k < one.size(); ++k)
      if (one[k]) slots[k] = std::move(one[k]);
  }
  std::optional<sql::Expr> pinned;
  for (std::size_t k = 0; k < slots.size(); ++k) {
    // One unpinned key column is enough to give up, since a part of a key does not name a single
    // row: with key (a, b), `a = 1 AND c = 2` leaves the slot of b empty.
    if (!slots[k]) return std::nullopt;
    const std::string& name = table.columns[table.primary_key[k]].name;
    // A parameter goes back in as a parameter with its index, not as a value, so the key terms
    // stay usable when a later run binds something else.
    sql::Expr value = std::holds_alternative<sql::Value>(*slots[k])
                          ? sql::make_literal(std::get<sql::Value>(*slots[k]))
                          : sql::Expr{sql::ex::Parameter{std::get<plan::ParameterRef>(*slots[k]).index}};
    sql::Expr eq = sql::make_binary(sql::make_column(name), sql::BinOp::Eq, std::move(value));
    pinned = pinned ? sql::make_binary(std::move(*pinned), sql::BinOp::And, std::move(eq)) : std::move(eq);
  }
  // The key equalities alone, through the planner's own key test (key
  // columns whose encoding is the value's own).
  sql::SelectStmt keys_only;
  keys_only.where_clause = sql::Box<sql::Expr>(std::move(*pinned));
  return plan::plan_pk_point_lookup(keys_only, table);
}

// Turns the planner's projection into the executor's. Only the computed form holds on to the
// scope. The last return assumes that whatever is left is a ComputedProjection; a new alternative
// needs a branch of its own, or std::get throws.
RowProjection row_projection(plan::ScanProjection p, std::shared_ptr<const eval::ColumnScope> scope) {
  if (std::holds_alternative<plan::IdentityProjection>(p)) return RowProjection{RowProjection::AllColumns{}};
  if (auto* cols = std::get_if<plan::ColumnsProjection>(&p))
    return RowProjection{RowProjection::Columns{std::vector<std::size_t>(cols->positions.begin(), cols->positions.end()),
                                                false}};
  return RowProjection{RowProjection::Expressions{std::move(std::get<plan::ComputedProjection>(p).exprs),
                                                  std::move(scope)}};
}

// The looked-up row (if any) through the WHERE clause and the projection.
Result<QueryResult, sql::SqlError> lookup_result(const ScanPlan& plan, const sql::SelectStmt& block,
                                                 std::optional<Row> row, std::span<const sql::Value> params,
                                                 const CancelToken* token) {
  QueryResult out;
  // Set before the first return, so a key with no stored row still gives a result with its column
  // names and zero rows.
  out.names = plan.output_names;
  if (!row) return out;
  // Finding the key is not enough: key_among_conjuncts may have set aside other conjuncts, and
  // this test is where they are applied. The row is moved into the projection only after the
  // filter has read it.
  if (block.where_clause) {
    if (!filter_passes(VIDU_TRY(eval::eval_in_row(**block.where_clause, *plan.scope, *row, params, token))))
      return out;
  }
  out.rows.push_back(VIDU_TRY(project_decoded_row(plan.projection, std::move(*row), params, token)));
  return out;
}

// Plans the access path with this run's parameter values, then reads either the index alone or the
// table. Both routes end in run_table_rows, whose second argument says whether the WHERE clause
// has already been applied to the rows.
Result<QueryResult, sql::SqlError> replanned_scan(const ScanPlan& plan, storage::ReadTxn& snapshot,
                                                  const sql::SelectStmt& block, std::span<const sql::Value> params,
                                                  const CancelToken* token) {
  const sql::Expr* where = block.where_clause ? &**block.where_clause : nullptr;
  const plan::AccessPath path = plan::plan_access_path(plan.table, where, true, params,
                                                       select_path_options(block, plan.table));
  if (std::holds_alternative<plan::IndexScan>(path)) {
    if (auto map = plan::plan_covering_index_scan(plan.table, path, plan.needed_columns)) {
      std::vector<Row> rows = VIDU_TRY(covering_index_walk(plan.table, snapshot, std::get<plan::IndexScan>(path),
                                                           *map, token));
      // The walk visits the path's key spans under its range verdict, as the
      // table scan's index walk does: an exact path's entries are the rows
      // the WHERE keeps, with no test per row.
      return run_table_rows(std::move(rows), plan::path_expresses_where(path), plan.table, block, params, token);
    }
  }
  // Reached when the path is no index scan or the index lacks a needed column. The scan is given
  // the block, not the path chosen above, and reports through where_applied whether the filter is
  // still to be done.
  TableRows input = VIDU_TRY(scan_select_table(RunView(snapshot, params), plan.table, block, std::nullopt));
  return run_table_rows(std::move(input.rows), input.where_applied, plan.table, block, params, token);
}

// Every row of the table from its (kept) leaf list, decoded and projected.
Result<QueryResult, sql::SqlError> trivial_scan(const ScanPlan& plan, storage::ReadTxn& snapshot,
                                                storage::LeafListCache& leaves, std::span<const sql::Value> params,
                                                const CancelToken* token) {
  // Tested before the leaf list is fetched, so a run cancelled beforehand neither reads pages nor
  // touches the kept list.
  if (token && token->is_cancelled()) return Err{sql::SqlError::interrupted()};
  const std::vector<storage::SharedPage> pages = VIDU_TRY(storage::cached_leaf_pages(snapshot, plan.table.name, leaves));
  QueryResult out;
  out.names = plan.output_names;
  VIDU_TRY((snapshot.for_each_in_leaves<sql::SqlError>(
      pages, [&](ByteView key, ByteView value) -> Result<storage::ScanStep, sql::SqlError> {
        out.rows.push_back(VIDU_TRY(trivial_output_row(plan, key, value, params, token)));
        return storage::ScanStep::Continue;
      })));
  // A cancel that arrives during the scan turns the gathered rows into an interrupted error, not a
  // result.
  if (token && token->is_cancelled()) return Err{sql::SqlError::interrupted()};
  return out;
}

// Tests the clauses only. The select list is judged later by plan_scan_projection, so a true
// answer here does not yet make the block trivial.
bool trivial_shape(const sql::SelectStmt& b) {
  return !b.where_clause && b.joins.empty() && b.group_by.empty() && !b.having && !b.distinct &&
         b.order_by.empty() && !b.limit && !b.offset && !b.from_subquery && !b.from_args && !b.from_json_table;
}

// The trivial shape of a block over one stored table, or none.
std::optional<TrivialSelectPlan> plan_trivial_block(const catalog::Catalog& catalog, const sql::SelectStmt& block) {
  if (!trivial_shape(block)) return std::nullopt;
  const std::string name = sql::ascii_lower(block.from);
  // The name must belong to a stored table, so views, materialized views and system tables are
  // ruled out before the table lookup. An empty name means the block has no FROM table.
  if (name.empty() || catalog::find_view(catalog, name) || catalog::find_matview(catalog, name) ||
      catalog::find_system_table(catalog, name))
    return std::nullopt;
  const sql::TableSchema* table = catalog::find_table(catalog, name);
  if (!table || table->has_virtual_columns() || !table_columns_plan_cacheable(catalog, table->columns))
    return std::nullopt;
  std::optional<plan::ScanProjection> projection = plan::plan_scan_projection(block.columns, *table);
  if (!projection) return std::nullopt;
  // The schema is copied into the plan, which therefore holds no pointer into the catalog.
  return TrivialSelectPlan{std::move(*projection), table->name, *table,
                           projection_names(table->columns, block.columns)};
}

// The trivial form: a block that reads every row of one stored table.
std::optional<ScanPlan> compile_trivial_scan(const catalog::Catalog& catalog, const sql::SelectStmt& block) {
  std::optional<TrivialSelectPlan> trivial = plan_trivial_block(catalog, block);
  if (!trivial) return std::nullopt;
  return trivial_scan_plan(std::move(*trivial), block);
}

}  // namespace

std::optional<TrivialSelectPlan> plan_trivial_select(const catalog::Catalog& catalog, const sql::Statement& statement) {
  const auto* query = statement.as<sql::SelectQuery>();
  // WITH is refused because a CTE could give its name to the FROM relation, while
  // plan_trivial_block looks names up in the catalog alone.
  if (!query || !query->ctes.empty() || query->recursive) return std::nullopt;
  const sql::SelectStmt* block = query->body.as<sql::SelectStmt>();
  if (!block) return std::nullopt;
  return plan_trivial_block(catalog, *block);
}

// Takes the reader when the plan has one, which needs no parameters. Otherwise it decodes the
// needed columns into a row and projects that with the run's parameters.
Result<Row, sql::SqlError> trivial_output_row(const ScanPlan& plan, ByteView key, ByteView value,
                                              std::span<const sql::Value> params, const CancelToken* token) {
  if (plan.reader) return plan.reader->read(key, value, token);
  Row row = VIDU_TRY(plan::decode_row_with_plan(plan.lookup_decoder, key, value, token));
  return project_decoded_row(plan.projection, std::move(row), params, token);
}

// Builds the plan from the moved-in shape. The table is moved first, so the later steps read
// out.table and not trivial.table. The block serves only to find the needed columns.
ScanPlan trivial_scan_plan(TrivialSelectPlan trivial, const sql::SelectStmt& block) {
  ScanPlan out;
  out.table = std::move(trivial.table);
  out.trivial = true;
  out.needed_columns = block_columns(block, out.table);
  out.lookup_decoder = plan::build_decode_plan(out.table, out.needed_columns);
  out.scope = std::make_shared<const eval::ColumnScope>(eval::build_column_scope(out.table.columns));
  // Must precede the next line, which moves the projection away.
  out.reader = ProjectionReader::make(trivial.projection, out.table);
  out.projection = row_projection(std::move(trivial.projection), out.scope);
  out.output_names = std::move(trivial.output_names);
  return out;
}

// Returns none when neither the planner's single-table plan nor the trivial shape fits. The two
// branches below move the table into the plan and settle the key terms; the steps after them read
// out.table and so cannot go earlier.
std::optional<ScanPlan> compile_scan_plan(const catalog::Catalog& catalog, const sql::SelectStmt& block) {
  std::optional<plan::SingleTablePlan> single = plan::plan_single_table_select(catalog, block);
  if (!single) return compile_trivial_scan(catalog, block);
  ScanPlan out;
  plan::ScanProjection projection;
  if (auto* lookup = std::get_if<plan::PointLookupPlan>(&*single)) {
    out.table = std::move(lookup->table);
    out.key_terms = key_terms_of(lookup->key);
    projection = std::move(lookup->projection);
  } else {
    auto& filtered = std::get<plan::FilteredPlan>(*single);
    out.table = std::move(filtered.table);
    projection = std::move(filtered.projection);
    // A filtered plan may still pin the full key. With primary key id, `id = 5 AND n > 3` gets key
    // terms for id, so a run reads one entry and tests n afterwards.
    if (auto key = key_among_conjuncts(block, out.table)) out.key_terms = key_terms_of(*key);
  }
  out.scope = std::make_shared<const eval::ColumnScope>(eval::build_column_scope(out.table.columns));
  out.projection = row_projection(std::move(projection), out.scope);
  out.output_names = projection_names(out.table.columns, block.columns);
  out.needed_columns = block_columns(block, out.table);
  out.lookup_decoder = plan::build_decode_plan(out.table, out.needed_columns);
  return out;
}

// Picks the route for one run. The trivial flag is tested first, as such a plan carries no key
// terms; a plan that has them still ends in replanned_scan when no key comes out of this run's
// values.
Result<QueryResult, sql::SqlError> execute_cached_scan(const ScanPlan& plan, storage::ReadTxn& snapshot,
                                                       const sql::SelectStmt& block, storage::LeafListCache& leaves,
                                                       std::span<const sql::Value> params) {
  // Kept in a local for the whole run, because token is a raw pointer taken from it.
  const CancelTokenRef token_ref = snapshot.cancel();
  const CancelToken* token = token_ref.get();
  if (plan.trivial) return trivial_scan(plan, snapshot, leaves, params, token);
  if (plan.key_terms) {
    const std::optional<sql::ByteBuffer> key = VIDU_TRY(build_key_from_terms(*plan.key_terms, plan.table, params));
    if (key) {
      auto stored = snapshot.get(plan.table.name, *key);
      // The storage error is converted to a SqlError by hand. A successful read with no entry is
      // not an error: row stays empty and lookup_result returns no rows.
      if (!stored.ok()) return Err{sql::SqlError(std::move(stored).error())};
      std::optional<Row> row;
      if (*stored) row = VIDU_TRY(plan::decode_row_with_plan(plan.lookup_decoder, *key, **stored, token));
      return lookup_result(plan, block, std::move(row), params, token);
    }
  }
  return replanned_scan(plan, snapshot, block, params, token);
}

}  // namespace viduvurar::exec

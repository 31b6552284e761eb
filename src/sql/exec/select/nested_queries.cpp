#include "sql/exec/select/nested_queries.hpp"

#include "sql/catalog/lookup.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/exec/join/derived_tables.hpp"
#include "sql/exec/join/join_chain.hpp"
#include "sql/exec/select/dispatch.hpp"
#include "sql/exec/select/pending_stages.hpp"
#include "sql/exec/select/pipeline.hpp"
#include "sql/exec/select/named_sources.hpp"
#include "sql/exec/select/select_runners.hpp"
#include "sql/exec/select/views.hpp"
#include "sql/exec/select/query_bodies.hpp"
#include "sql/exec/table_scan.hpp"

namespace viduvurar::exec {

namespace {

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

// A system table's rows under a definition of its column names.
Result<LoadedSource, sql::SqlError> system_table_source(const catalog::SystemTableEntry& entry,
                                                        const catalog::Catalog& catalog, std::string_view name,
                                                        const CancelToken* cancel) {
  catalog::SystemTableRows rows = VIDU_TRY(entry.table->rows(catalog, cancel));
  const IntermediateResult r{std::move(rows.columns), {}, {}};
  sql::TableSchema table = VIDU_TRY(schema_of_result(name, r));
  return LoadedSource{std::move(table), std::move(rows.rows)};
}

}  // namespace

std::vector<sql::Collation> block_result_collations(const catalog::Catalog& catalog, const SharedNameMap& named,
                                                    const sql::SelectStmt& block, std::size_t columns) {
  return column_flag_mask(catalog, named, as_query(block), columns);
}

Result<SourceLayout, sql::SqlError> derive_source_layout(const catalog::Catalog& catalog, const SharedNameMap& named,
                                                         const sql::SelectStmt& block, QueryResult result) {
  return source_layout_with(catalog, named, block, std::move(result), {});
}

Result<SourceLayout, sql::SqlError> source_layout_with(const catalog::Catalog& catalog, const SharedNameMap& named,
                                                       const sql::SelectStmt& block, QueryResult result,
                                                       std::span<const sql::Collation> known) {
  SourceLayout out;
  if (!result.names.empty()) {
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

Result<std::optional<SourceLayout>, sql::SqlError> ReadSnapshotSubqueries::run_block(const sql::SelectStmt& block) {
  return layout_of(execute_select(snapshot_, catalog_, block, named_), catalog_, named_, block);
}

Result<std::optional<SourceLayout>, sql::SqlError> ReadSnapshotSubqueries::run_block_collated(
    const sql::SelectStmt& block, std::span<const sql::Collation> collations) {
  return layout_of(execute_select(snapshot_, catalog_, block, named_), catalog_, named_, block, collations);
}

Result<std::optional<SourceLayout>, sql::SqlError> WriteTxnSubqueries::run_block(const sql::SelectStmt& block) {
  return layout_of(execute_select_in_write_txn(txn_, catalog_, block, named_), catalog_, named_, block);
}

Result<std::optional<SourceLayout>, sql::SqlError> WriteTxnSubqueries::run_block_collated(
    const sql::SelectStmt& block, std::span<const sql::Collation> collations) {
  return layout_of(execute_select_in_write_txn(txn_, catalog_, block, named_), catalog_, named_, block,
                            collations);
}

Result<std::optional<SourceLayout>, sql::SqlError> WriteTxnUncorrelatedSubqueries::run_block(
    const sql::SelectStmt& block) {
  const sql::Expr wrapped{sql::ex::ScalarSubquery{sql::Box<sql::SelectStmt>(block)}};
  if (VIDU_TRY(subquery_refers_outer_scope(catalog_, named_, wrapped, outer_))) return std::optional<SourceLayout>();
  return layout_of(execute_select_in_write_txn(txn_, catalog_, block, named_), catalog_, named_, block);
}

Result<std::optional<SourceLayout>, sql::SqlError> TxnHandleSubqueries::run_block(const sql::SelectStmt& block) {
  if (auto* const* w = std::get_if<storage::WriteTxn*>(&handle_))
    return layout_of(execute_select_in_write_txn(**w, catalog_, block, named_), catalog_, named_, block);
  storage::ReadTxn& r = *std::get<storage::ReadTxn*>(handle_);
  return layout_of(execute_select(r, catalog_, block, named_), catalog_, named_, block);
}

Result<std::optional<SourceLayout>, sql::SqlError> TxnHandleSubqueries::run_block_collated(
    const sql::SelectStmt& block, std::span<const sql::Collation> collations) {
  if (auto* const* w = std::get_if<storage::WriteTxn*>(&handle_))
    return layout_of(execute_select_in_write_txn(**w, catalog_, block, named_), catalog_, named_, block,
                              collations);
  storage::ReadTxn& r = *std::get<storage::ReadTxn*>(handle_);
  return layout_of(execute_select(r, catalog_, block, named_), catalog_, named_, block, collations);
}

Result<QueryResult, sql::SqlError> ReadSnapshotCorrelatedSources::run_query(const sql::SelectQuery& query) {
  SnapshotSelectRunner runner(snapshot_, catalog_);
  return execute_with(runner, query, named_);
}

Result<SourceLayout, sql::SqlError> ReadSnapshotCorrelatedSources::run_block(const sql::SelectStmt& block) {
  QueryResult r = VIDU_TRY(execute_select(snapshot_, catalog_, block, named_));
  return derive_source_layout(catalog_, named_, block, std::move(r));
}

Result<LoadedSource, sql::SqlError> ReadSnapshotCorrelatedSources::open_source(std::string_view name) {
  return open_source_in_snapshot(snapshot_, catalog_, named_, name);
}

Result<QueryResult, sql::SqlError> WriteTxnCorrelatedSources::run_query(const sql::SelectQuery& query) {
  return run_query_in_write_txn(txn_, catalog_, query, named_);
}

Result<SourceLayout, sql::SqlError> WriteTxnCorrelatedSources::run_block(const sql::SelectStmt& block) {
  QueryResult r = VIDU_TRY(execute_select_in_write_txn(txn_, catalog_, block, named_));
  return derive_source_layout(catalog_, named_, block, std::move(r));
}

Result<LoadedSource, sql::SqlError> WriteTxnCorrelatedSources::open_source(std::string_view name) {
  return open_source_in_write_txn(txn_, catalog_, name);
}

Result<LoadedSource, sql::SqlError> open_source_in_snapshot(storage::ReadTxn& snapshot, const catalog::Catalog& catalog,
                                                            const SharedNameMap& named, std::string_view name) {
  const std::string lowered = eval::to_ascii_lowercase(name);
  if (SharedResult r = lookup_by_name(named, lowered)) return LoadedSource{VIDU_TRY(schema_of_result(lowered, *r)), r->rows};
  if (const sql::TableSchema* t = catalog::find_table(catalog, lowered)) {
    const sql::SelectStmt all;
    TableRows scanned = VIDU_TRY(scan_select_table(snapshot, *t, all, std::nullopt));
    return LoadedSource{*t, std::move(scanned.rows)};
  }
  if (const catalog::ViewDefinition* v = catalog::find_view(catalog, lowered)) {
    SnapshotSelectRunner runner(snapshot, catalog);
    IntermediateResult r = VIDU_TRY(execute_view(runner, *v));
    sql::TableSchema table = VIDU_TRY(schema_of_result(lowered, r));
    return LoadedSource{std::move(table), std::move(r.rows)};
  }
  if (const catalog::SystemTableEntry* s = resolve_relation_name(lowered, catalog))
    return system_table_source(*s, catalog, lowered, snapshot.cancel().get());
  return Err{sql::SqlError::table_not_found(std::string(name))};
}

Result<bool, sql::SqlError> subquery_refers_outer_scope(const catalog::Catalog& catalog, const SharedNameMap& named,
                                                        const sql::Expr& e, const OuterSource& outer) {
  const SourceDescription d{outer.alias ? *outer.alias : outer.name, outer.name, outer.columns};
  const std::vector<SourceNames> names = build_qualifier_names(std::span<const SourceDescription>(&d, 1));
  return rewrite_outer_refs(catalog, named, e, names, nullptr);
}

Result<SharedResult, sql::SqlError> run_view_in_write_txn(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                          const catalog::ViewDefinition& view) {
  WriteTxnSelectRunner runner(txn, catalog);
  IntermediateResult r = VIDU_TRY(execute_view(runner, view));
  return SharedResult(std::make_shared<const IntermediateResult>(std::move(r)));
}

Result<LoadedSource, sql::SqlError> open_source_in_write_txn(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                             std::string_view name) {
  if (const sql::TableSchema* t = catalog::find_table(catalog, name)) {
    ScanOutput scanned = VIDU_TRY(scan_in_write_txn(txn, *t, nullptr, std::nullopt));
    return LoadedSource{*t, std::move(scanned.rows)};
  }
  if (const catalog::ViewDefinition* v = catalog::find_view(catalog, name)) {
    SharedResult r = VIDU_TRY(run_view_in_write_txn(txn, catalog, *v));
    return LoadedSource{VIDU_TRY(schema_of_result(name, *r)), r->rows};
  }
  if (const catalog::SystemTableEntry* s = resolve_relation_name(name, catalog))
    return system_table_source(*s, catalog, name, txn.cancel().get());
  return Err{sql::SqlError::table_not_found(std::string(name))};
}

Result<QueryResult, sql::SqlError> run_query_in_write_txn(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                          const sql::SelectQuery& query, const SharedNameMap& named) {
  BodyResult r = VIDU_TRY(run_with_ctes(txn, catalog, query, named));
  if (!r.result) return Err{sql::SqlError::plan("expected Query result")};
  return std::move(*r.result);
}

Result<QueryResult, sql::SqlError> select_with_joined_sources_in_write_txn(storage::WriteTxn& txn,
                                                                           catalog::Catalog& catalog,
                                                                           const sql::SelectStmt& block,
                                                                           const SharedNameMap& named) {
  const CancelTokenRef token = txn.cancel();
  const SourceLoader loader = [&](std::string_view lowered) -> Result<LoadedSource, sql::SqlError> {
    if (const sql::TableSchema* t = catalog::find_table(catalog, lowered))
      if (const std::optional<std::vector<std::uint16_t>> columns = query_step_table_columns(block, *t)) {
        std::vector<Row> rows = VIDU_TRY(write_txn_source_rows(txn, *t, &*columns));
        return LoadedSource{*t, std::move(rows)};
      }
    return open_source_in_write_txn(txn, catalog, lowered);
  };
  JoinSources sources = VIDU_TRY(materialize_join_sources(block, named, loader, token.get()));
  WriteTxnSubqueries runner(txn, catalog, named);
  return execute_query_step(catalog, named, block, std::move(sources), token.get(), runner);
}

bool joins_name_named_result(const std::vector<sql::JoinClause>& joins, const SharedNameMap& named) {
  for (const sql::JoinClause& j : joins)
    if (named.find(eval::to_ascii_lowercase(j.table.name)) != named.end()) return true;
  return false;
}

bool joins_name_view_or_system_table(const std::vector<sql::JoinClause>& joins, const catalog::Catalog& catalog) {
  for (const sql::JoinClause& j : joins) {
    const std::string lowered = eval::to_ascii_lowercase(j.table.name);
    if (catalog::find_view(catalog, lowered) || resolve_relation_name(lowered, catalog)) return true;
  }
  return false;
}

}  // namespace viduvurar::exec

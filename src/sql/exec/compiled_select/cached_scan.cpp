#include "sql/exec/compiled_select/cached_scan.hpp"

#include <algorithm>

#include "sql/exec/compiled_select/covering_walk.hpp"
#include "sql/exec/select/pipeline.hpp"
#include "sql/exec/table_scan.hpp"
#include "sql/plan/planner.hpp"
#include "sql/plan/single_table_plan.hpp"

namespace viduvurar::exec {

namespace {

std::vector<KeyTerm> key_terms_of(const std::vector<plan::KeyItem>& key) {
  std::vector<KeyTerm> terms;
  terms.reserve(key.size());
  for (const plan::KeyItem& item : key) {
    if (const auto* p = std::get_if<plan::ParameterRef>(&item)) {
      terms.push_back(KeyTerm::parameter(p->index));
    } else {
      terms.push_back(KeyTerm::literal(std::get<sql::Value>(item)));
    }
  }
  return terms;
}

std::vector<std::uint16_t> block_columns(const sql::SelectStmt& block, const sql::TableSchema& table) {
  std::vector<std::uint16_t> needed;
  for (const sql::SelectItem& item : block.columns) {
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
  std::sort(needed.begin(), needed.end());
  needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
  return needed;
}

Result<QueryResult, sql::SqlError> replanned_scan(const ScanPlan& plan, storage::ReadTxn& snapshot,
                                                  const sql::SelectStmt& block, const CancelToken* token) {
  const sql::Expr* where = block.where_clause ? &**block.where_clause : nullptr;
  const plan::AccessPath path = plan::plan_access_path(plan.table, where, true);
  if (std::holds_alternative<plan::IndexScan>(path)) {
    if (auto map = plan::plan_covering_index_scan(plan.table, path, plan.needed_columns)) {
      std::vector<Row> rows = VIDU_TRY(covering_index_walk(plan.table, snapshot, std::get<plan::IndexScan>(path),
                                                           *map, token));
      return run_table_rows(std::move(rows), false, plan.table, block, token);
    }
  }
  TableRows input = VIDU_TRY(scan_select_table(snapshot, plan.table, block, std::nullopt));
  return run_table_rows(std::move(input.rows), input.where_applied, plan.table, block, token);
}

}  // namespace

std::optional<ScanPlan> compile_scan_plan(const catalog::Catalog& catalog, const sql::SelectStmt& block) {
  std::optional<plan::SingleTablePlan> single = plan::plan_single_table_select(catalog, block);
  if (!single) return std::nullopt;
  ScanPlan out;
  if (auto* lookup = std::get_if<plan::PointLookupPlan>(&*single)) {
    out.table = std::move(lookup->table);
    out.key_terms = key_terms_of(lookup->key);
  } else {
    out.table = std::move(std::get<plan::FilteredPlan>(*single).table);
  }
  out.needed_columns = block_columns(block, out.table);
  out.lookup_decoder = plan::build_decode_plan(out.table, out.needed_columns);
  return out;
}

Result<QueryResult, sql::SqlError> execute_cached_scan(const ScanPlan& plan, storage::ReadTxn& snapshot,
                                                       const sql::SelectStmt& block) {
  const CancelTokenRef token_ref = snapshot.cancel();
  const CancelToken* token = token_ref.get();
  if (plan.key_terms) {
    const std::optional<sql::ByteBuffer> key = VIDU_TRY(build_key_from_terms(*plan.key_terms, plan.table));
    if (key) {
      auto stored = snapshot.get(plan.table.name, *key);
      if (!stored.ok()) return Err{sql::SqlError(std::move(stored).error())};
      std::vector<Row> rows;
      if (*stored) rows.push_back(VIDU_TRY(plan::decode_row_with_plan(plan.lookup_decoder, *key, **stored, token)));
      return run_table_rows(std::move(rows), false, plan.table, block, token);
    }
  }
  return replanned_scan(plan, snapshot, block, token);
}

}  // namespace viduvurar::exec

#include "sql/exec/select/pending_stages.hpp"

#include "sql/exec/insert/execute_insert.hpp"
#include "sql/exec/select/subquery_rewrite.hpp"

#include "sql/exec/insert/execute_insert.hpp"

namespace viduvurar::exec {

namespace {
sql::SqlError pending(const char* feature) { return sql::SqlError::unsupported(feature); }
}  // namespace

Result<QueryResult, sql::SqlError> apply_correlated_filter(const sql::SelectStmt& block, std::vector<Row> rows,
                                                           std::span<const sql::ColumnDef> layout, SubqueryRunner&,
                                                           const CancelToken* cancel) {
  // A block without any subquery needs no per-row evaluation: the pipeline
  // alone (WHERE included) decides. Blocks with subqueries wait for the
  // correlated paths.
  if (query_has_subquery(block)) return Err{pending("correlated subqueries")};
  PipelineInput in;
  in.columns = layout;
  in.stmt = &block;
  in.width = layout.size();
  in.cancel = cancel;
  return run_select_pipeline(std::move(rows), in);
}
Result<bool, sql::SqlError> block_has_correlated_subquery(const catalog::Catalog&, const SharedNameMap&,
                                                          const sql::SelectStmt&, const sql::TableSchema&) {
  // Until the correlated paths land every subquery is taken as uncorrelated:
  // one that reads the outer row then fails to resolve that column when it
  // runs on its own, so no result is ever made up.
  return false;
}
Result<bool, sql::SqlError> rewrite_outer_refs(const catalog::Catalog&, const SharedNameMap&, const sql::Expr&,
                                               std::span<const SourceNames>, const CancelToken*) {
  // As block_has_correlated_subquery: taken as uncorrelated until the
  // correlated paths land.
  return false;
}
Result<QueryResult, sql::SqlError> correlated_apply(const sql::SelectStmt&) { return Err{pending("LATERAL")}; }
Result<BodyResult, sql::SqlError> run_insert_body(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                  const sql::InsertStmt& stmt, const SharedNameMap& named) {
  insert::InsertOutcome out = VIDU_TRY(insert::execute_insert(txn, catalog, stmt, {}, nullptr, &named));
  if (out.returning) return BodyResult::of(std::move(*out.returning));
  return BodyResult::count(out.rows);
}
Result<BodyResult, sql::SqlError> run_update_body(storage::WriteTxn&, catalog::Catalog&, const sql::UpdateStmt&) {
  return Err{pending("UPDATE execution")};
}
Result<BodyResult, sql::SqlError> run_delete_body(storage::WriteTxn&, catalog::Catalog&, const sql::DeleteStmt&) {
  return Err{pending("DELETE execution")};
}

}  // namespace viduvurar::exec

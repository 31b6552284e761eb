#include "sql/exec/select/pending_stages.hpp"

namespace viduvurar::exec {

namespace {
sql::SqlError pending(const char* feature) { return sql::SqlError::unsupported(feature); }
}  // namespace

Result<QueryResult, sql::SqlError> execute_aggregate(std::vector<Row>, const PipelineInput&) {
  return Err{pending("aggregate queries")};
}
Result<QueryResult, sql::SqlError> eval_window_functions(std::vector<Row>, const PipelineInput&) {
  return Err{pending("window functions")};
}
Result<QueryResult, sql::SqlError> eval_window_over_groups(std::vector<Row>, const PipelineInput&) {
  return Err{pending("window functions")};
}
Result<JoinedRows, sql::SqlError> join_two_sources(storage::ReadTxn&, const catalog::Catalog&,
                                                   const sql::SelectStmt&, const CancelToken*) {
  return Err{pending("JOIN")};
}
Result<QueryResult, sql::SqlError> execute_join_select_in_write_txn(storage::WriteTxn&, catalog::Catalog&,
                                                                    const sql::SelectStmt&) {
  return Err{pending("JOIN")};
}
Result<std::vector<Row>, sql::SqlError> execute_join(std::vector<Row>, const std::vector<Row>&,
                                                     const sql::JoinClause&, std::span<const sql::ColumnDef>,
                                                     std::size_t, std::size_t, const CancelToken*) {
  return Err{pending("JOIN")};
}
Result<QueryResult, sql::SqlError> apply_correlated_filter(const sql::SelectStmt&, std::vector<Row>,
                                                           std::span<const sql::ColumnDef>, SubqueryRunner&,
                                                           const CancelToken*) {
  return Err{pending("correlated subqueries")};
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
Result<QueryResult, sql::SqlError> select_with_joined_sources(const sql::SelectStmt&) {
  return Err{pending("JOIN over named results, views or system tables")};
}
Result<QueryResult, sql::SqlError> correlated_apply(const sql::SelectStmt&) { return Err{pending("LATERAL")}; }
Result<QueryResult, sql::SqlError> execute_with_derived_tables(const sql::SelectStmt&) {
  return Err{pending("derived tables")};
}
Result<std::optional<QueryResult>, sql::SqlError> select_joined_with_correlation(const sql::SelectStmt&) {
  return Err{pending("correlated subqueries in a JOIN")};
}
Result<std::optional<QueryResult>, sql::SqlError> rewrite_table_function_source(const sql::SelectStmt& block) {
  if (block.from_json_table) return Err{pending("JSON_TABLE")};
  if (block.from_args) return Err{pending("table functions")};
  return std::optional<QueryResult>();
}
Result<BodyResult, sql::SqlError> run_insert_body(storage::WriteTxn&, catalog::Catalog&, const sql::InsertStmt&,
                                                  const SharedNameMap&) {
  return Err{pending("INSERT execution")};
}
Result<BodyResult, sql::SqlError> run_update_body(storage::WriteTxn&, catalog::Catalog&, const sql::UpdateStmt&) {
  return Err{pending("UPDATE execution")};
}
Result<BodyResult, sql::SqlError> run_delete_body(storage::WriteTxn&, catalog::Catalog&, const sql::DeleteStmt&) {
  return Err{pending("DELETE execution")};
}

}  // namespace viduvurar::exec

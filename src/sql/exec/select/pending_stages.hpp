// STAND-INS for the stages other executors own: joins, correlated subqueries
// and LATERAL, derived tables, table functions and JSON_TABLE, aggregate and
// window evaluation, and the data-modifying bodies of a query. Each answers
// Unsupported naming the feature, never a made-up result; the owners replace
// the bodies in pending_stages.cpp (or the declarations with includes of
// their headers) when they land:
//   joins and correlated paths    sql/exec/join
//   aggregates and windows        sql/exec/aggregate, sql/exec/window
//   table functions, JSON_TABLE   the JSON sources
//   INSERT, UPDATE, DELETE bodies sql/exec/insert, sql/exec/mutate
#pragma once

#include <optional>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/select/pending_sets.hpp"
#include "sql/exec/select/pipeline.hpp"
#include "sql/exec/select/query_result.hpp"
#include "sql/exec/select/source_names.hpp"
#include "sql/exec/select/subquery_runner.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/read_txn.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

// GROUP BY, HAVING and the aggregate projection over the filtered rows.
Result<QueryResult, sql::SqlError> execute_aggregate(std::vector<Row> rows, const PipelineInput& input);
// Window functions over the filtered rows, then the rest of the pipeline.
Result<QueryResult, sql::SqlError> eval_window_functions(std::vector<Row> rows, const PipelineInput& input);
// Window functions over grouped rows (aggregates hoisted, GROUP BY, HAVING).
Result<QueryResult, sql::SqlError> eval_window_over_groups(std::vector<Row> rows, const PipelineInput& input);

// The combined rows of a block's FROM table and JOIN tables, with their
// "qualifier.column" layout.
struct JoinedRows {
  std::vector<sql::ColumnDef> columns;
  std::vector<Row> rows;
};
Result<JoinedRows, sql::SqlError> join_two_sources(storage::ReadTxn& snapshot, const catalog::Catalog& catalog,
                                                   const sql::SelectStmt& block, const CancelToken* cancel);
Result<QueryResult, sql::SqlError> execute_join_select_in_write_txn(storage::WriteTxn& txn,
                                                                    catalog::Catalog& catalog,
                                                                    const sql::SelectStmt& block);
// The joined rows of a query step's left side with one more source.
Result<std::vector<Row>, sql::SqlError> execute_join(std::vector<Row> left, const std::vector<Row>& right,
                                                     const sql::JoinClause& join,
                                                     std::span<const sql::ColumnDef> combined,
                                                     std::size_t left_width, std::size_t right_width,
                                                     const CancelToken* cancel);

// A block whose subqueries read the current row of its FROM source (and the
// no-FROM block with subqueries), run per row over `rows` laid out by `layout`.
Result<QueryResult, sql::SqlError> apply_correlated_filter(const sql::SelectStmt& block, std::vector<Row> rows,
                                                           std::span<const sql::ColumnDef> layout,
                                                           SubqueryRunner& runner, const CancelToken* cancel);
// Whether a subquery of the block reads a column of its FROM source.
Result<bool, sql::SqlError> block_has_correlated_subquery(const catalog::Catalog& catalog,
                                                          const SharedNameMap& named, const sql::SelectStmt& block,
                                                          const sql::TableSchema& table);
// Whether a subquery of `e` reads a column of the outer sources.
Result<bool, sql::SqlError> rewrite_outer_refs(const catalog::Catalog& catalog, const SharedNameMap& named,
                                               const sql::Expr& e, std::span<const SourceNames> outer,
                                               const CancelToken* cancel);
// A block over named results, views or system tables joined in memory.
Result<QueryResult, sql::SqlError> select_with_joined_sources(const sql::SelectStmt& block);
// Blocks with LATERAL derived tables.
Result<QueryResult, sql::SqlError> correlated_apply(const sql::SelectStmt& block);
// Blocks with derived tables in FROM or JOIN.
Result<QueryResult, sql::SqlError> execute_with_derived_tables(const sql::SelectStmt& block);
// A JOIN block with correlated subqueries; none when not applicable.
Result<std::optional<QueryResult>, sql::SqlError> select_joined_with_correlation(const sql::SelectStmt& block);
// FROM a table function or JSON_TABLE: none when the block has neither.
Result<std::optional<QueryResult>, sql::SqlError> rewrite_table_function_source(const sql::SelectStmt& block);

// The data-modifying bodies of a query run in the write transaction.
Result<BodyResult, sql::SqlError> run_insert_body(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                  const sql::InsertStmt& stmt, const SharedNameMap& named);
Result<BodyResult, sql::SqlError> run_update_body(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                  const sql::UpdateStmt& stmt);
Result<BodyResult, sql::SqlError> run_delete_body(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                  const sql::DeleteStmt& stmt);

}  // namespace viduvurar::exec

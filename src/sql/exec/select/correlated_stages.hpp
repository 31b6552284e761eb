// The stages a block with correlated subqueries hands on (their per-row
// evaluation lives in correlated_filter.hpp; LATERAL in lateral_apply.cpp).
#pragma once

#include <optional>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/exec/select/pipeline.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/exec/source_names.hpp"
#include "sql/exec/select/subquery_runner.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

// A block whose subqueries read the current row of its FROM source (and the
// no-FROM block with subqueries), run per row over `rows` laid out by `layout`.
Result<QueryResult, sql::SqlError> apply_correlated_filter(const sql::SelectStmt& block, std::vector<Row> rows,
                                                           std::span<const sql::ColumnDef> layout,
                                                           SubqueryRunner& runner, const CancelToken* cancel);
// Whether a subquery of the block reads a column of its FROM source.
Result<bool, sql::SqlError> block_has_correlated_subquery(const catalog::Catalog& catalog,
                                                          const SharedNameMap& named, const sql::SelectStmt& block,
                                                          const sql::TableSchema& table);
// Whether a subquery of the block names a column through a qualifier none of
// its own FROM or JOIN items carries.
bool block_reads_outer_qualifier(const sql::SelectStmt& block);
// Whether a subquery of `e` reads a column of the outer sources.
Result<bool, sql::SqlError> rewrite_outer_refs(const catalog::Catalog& catalog, const SharedNameMap& named,
                                               const sql::Expr& e, std::span<const SourceNames> outer,
                                               const CancelToken* cancel);
// Blocks with LATERAL derived tables (lateral_apply.cpp).
Result<QueryResult, sql::SqlError> correlated_apply(const sql::SelectStmt& block, SubqueryRunner& runner,
                                                    const CancelToken* cancel);
// FROM a table function or JSON_TABLE: rewrite_table_function_source in
// sql/exec/select/table_function_rewrite.hpp.

}  // namespace viduvurar::exec

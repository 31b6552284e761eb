// The fused single-table paths of the SELECT dispatch, tried in order for a
// block over one stored table without joins (subqueries already replaced):
// projection scan, one-row aggregate scan, grouped aggregate scan, DISTINCT
// column-list stage, DISTINCT expression stage.
//
// Their shapes never overlap with the COUNT(*) shortcut or the top-k path,
// so the dispatch may ask them in one place. None means that no fused path
// takes the block and the general pipeline answers; a result or an error is
// the statement's. The projection and DISTINCT stages, which EXPLAIN shows
// as the route after them, note each answer for EXPLAIN ANALYZE
// (stage_log.hpp); the aggregate scans have lines of their own.
#pragma once

#include "sql/exec/query_result.hpp"
#include "sql/exec/run_view.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

StageResult run_fused_paths(RunView view, const sql::SelectStmt& select, const sql::TableSchema& table);

}  // namespace viduvurar::exec

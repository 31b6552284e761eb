// The index-only select stage: a SELECT over one table whose WHERE is one
// full-text match served by a full-text index and whose select list and
// ORDER BY name only primary-key columns is answered from the index
// entries alone, without reading a table row.
//
// Outcomes: a result, an error, or none (not applicable: the block goes on
// to the next stage, nothing changed). Conjunction mode (the path answers
// the match exactly) intersects the lexemes' posting lists shortest first;
// phrase mode (a pure phrase query) checks the distances per document
// (phrase_postings.hpp). Candidates are document ids when the primary key is
// one INTEGER column, else row key bytes; rows come in candidate order, then
// ORDER BY (stable), OFFSET and LIMIT. A lexeme without entries answers no
// rows at once, before OFFSET and LIMIT are evaluated. A token tripped
// before the stage fails it before any index access.
#pragma once

#include "sql/exec/query_result.hpp"
#include "sql/exec/run_view.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

StageResult select_inverted_index_only(RunView txn,
                                       const sql::TableSchema& table,
                                       const sql::SelectStmt& select);

// The general path's full-text stages in their order: the ranked top-k
// stage (rank_topk.hpp), then the index-only stage. The one that answers is
// noted for EXPLAIN ANALYZE (stage_log.hpp).
StageResult select_full_text_stages(RunView txn,
                                    const sql::TableSchema& table,
                                    const sql::SelectStmt& select);

}  // namespace viduvurar::exec

// The ranked full-text top-k stage: SELECT pk, ts_rank(tv, q) AS s FROM t
// WHERE tv @@ <conjunction of plain lexemes> ORDER BY s [DESC] LIMIT n over
// a TSVECTOR column with a full-text index and one INTEGER primary key is
// answered from the index alone: the lexemes' posting lists are walked
// together (the shortest drives), every document holding all of them is
// scored and the best n kept in a bounded heap.
//
// Scores are TS_RANK's own: per query lexeme of the ts_rank query, the
// weights of the document's positions summed in vector order times
// 1 + ln(1 + count) (ts_rank_term_score), so a score equals the full
// scan's bit for bit. Equal scores come in ascending id order.
//
// Outcomes as for every stage: a result, an error (an interruption, the
// LIMIT's evaluation, the ORDER BY item's resolution, a key that is not an
// integer key), or none: not applicable, nothing changed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/error.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/exec/run_view.hpp"
#include "sql/fts/tsquery.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/sort/select_orders.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

StageResult select_fts_rank_topk(RunView txn,
                                 const sql::TableSchema& table,
                                 const sql::SelectStmt& select);

// For each lexeme leaf of an AND tree, left to right, its index in the
// sorted key list; none for any other node, a leaf with a prefix flag or a
// weight restriction, or a lexeme not in the list.
Result<std::optional<std::vector<std::size_t>>, sql::SqlError> query_lexeme_indices(
    const sql::TsQueryNode& query, const std::vector<sql::ByteBuffer>& keys, const CancelToken* token);

// TS_RANK of one document from its position slices (vector order), one per
// key-list lexeme.
Result<double, sql::SqlError> fts_rank_score(std::span<const std::span<const std::uint16_t>> slices,
                                             std::span<const std::size_t> lexeme_indices, const CancelToken* token,
                                             std::uint64_t& steps);

// The bounded heap of the best entries: its root is the worst entry (the
// smallest key, the largest id among equal keys).
struct TopKHeap {
  std::vector<sort::RankEntry> entries;
  std::size_t capacity = 0;
  void offer(sort::RankEntry e);
};
void topk_heap_push(std::vector<sort::RankEntry>& heap, sort::RankEntry e);
sort::RankEntry topk_heap_pop(std::vector<sort::RankEntry>& heap);

}  // namespace viduvurar::exec

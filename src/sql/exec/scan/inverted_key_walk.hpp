// ORDER BY the primary key LIMIT n over a WHERE that a GIN index narrows:
// `WHERE a = 1 AND doc @> '{"k": "v"}' ORDER BY id DESC LIMIT 10` reads the
// posting lists of the containment, keeps the row keys that a B-tree index
// path of the other conjuncts also names, and fetches rows by key in the
// ORDER BY's direction until LIMIT + OFFSET of them pass the whole WHERE. The
// rows no posting list names are never read: none of them can hold the
// containment, and the WHERE cannot fail on any row, so leaving them out
// changes neither the rows nor the statement's outcome.
//
// Shape (plan_inverted_key_walk):
//   - one stored table, no join; ORDER BY the table's one primary-key
//     column, INTEGER, BINARY, either direction (it never holds NULL, and
//     INTEGER keys sort bytewise as their values);
//   - LIMIT (rows_needed: nothing between scan and LIMIT changes the count);
//   - the WHERE's conjuncts: at least one `column @> constant` with a
//     stored JSONB column, a JSONB constant and a GIN index that serves it
//     (the first such conjunct is looked up), the others comparisons that
//     cannot fail (where_cannot_fail) or more such containments.
// The B-tree path (`narrowing`) is the one plan_access_path gives the
// conjuncts other than the looked-up containment, when it is an index
// range. It narrows the candidates only when they outnumber the rows needed
// (or 256), and only for its first entries: at most 64 times the candidates,
// at least 4,096. A range whose every index column is fixed by an equality
// holds its entries in row-key order: it is walked in the ORDER BY's
// direction, each entry's row fetched when the candidates hold its key, and
// the walk ends with the LIMIT's rows; cut short at its bound, the
// candidates past its last key are fetched alone (every candidate before
// it lay in the range or fails the WHERE). Another range is read up to its
// bound and intersected with the candidates first; longer, the walk reads
// the candidates alone. Either way it fetches more rows but never reads
// more index entries than it saves.
//
// The walk answers only on a view whose inverted trees are complete
// (inverted_index_readable); elsewhere it declines and the next route runs.
// Cancellation: the token is tested before every row fetched and by the
// posting-list and index walks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/scan/table_scan.hpp"
#include "sql/plan/access_path.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

struct InvertedKeyWalk {
  plan::InvertedScan lookup;                // the containment conjunct's terms
  std::optional<plan::IndexScan> narrowing;  // the other conjuncts' index range
  std::uint64_t needed = 0;                  // LIMIT + OFFSET
  bool descending = false;
};

// `params`: the run's parameters, which the constants may name.
std::optional<InvertedKeyWalk> plan_inverted_key_walk(const sql::SelectStmt& select, const sql::TableSchema& table,
                                                      std::span<const sql::Value> params);

// The rows in the ORDER BY's order, every one through `filter` (the whole
// WHERE); none when the view's inverted trees lack queued entries.
Result<std::optional<ScanOutput>, sql::SqlError> scan_inverted_key_walk(storage::ReadView view,
                                                                        const sql::TableSchema& table,
                                                                        const sql::Expr& filter,
                                                                        const InvertedKeyWalk& walk,
                                                                        const ScanFilterPlan* plans,
                                                                        std::span<const sql::Value> params);

}  // namespace viduvurar::exec

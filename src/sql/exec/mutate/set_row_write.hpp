// UPDATE's per-row SET list (values whose subqueries read the row) over a
// table nothing watches (update_is_unwatched: no index, CHECK, foreign key
// or row or statement trigger of UPDATE, no RETURNING, no primary-key
// column assigned), written without the row-mutation engine.
//
// Every new row is computed first, over the rows as the statement found
// them and before anything is written (the same snapshot the engine's
// up-front computation gives): each SET item's expression for the row
// (the binder's snapshot form, which shares subquery answers between rows
// that give them the same values) evaluated over the old row and converted
// to its column's type, generated columns recomputed, NOT NULL checked
// (check_constraints). The stored records are then replaced in one
// ascending pass under their unchanged keys. A failure (a subquery's
// error, a constraint, "row too large", cancellation) returns before any
// row is written.
//
// Applies only to rows in strictly ascending key order (the full scan and
// the primary-key paths hand them over so); otherwise nothing is computed
// and the caller takes the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/exec/write/mutation_task.hpp"
#include "sql/exec/mutate/scan_for_write.hpp"
#include "sql/exec/mutate/write_subqueries.hpp"
#include "sql/schema/table_schema.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

// The rows written, or none when the kept candidates (`kept`: positions in
// `rows`, in order) are not in strictly ascending key order (then `rows` is
// left as it was). Otherwise the kept rows' values are moved out of `rows`
// (also when the statement fails) and their stored records changed there.
// `set_list` names the assigned columns, `values` gives each item's
// expression per row, after `ahead` (when set) was handed every kept row in
// the order `values` is then called for them. A record of the table's current layout is patched:
// its assigned and STORED generated cells are written over with the new
// row's values and every other cell is kept as stored (what encoding the
// row anew would give, as decoding gave the row from it); in the
// candidates' own copy while each new cell fits in its old one's place. A
// record written before a column was added is encoded anew.
Result<std::optional<std::uint64_t>, sql::SqlError> write_per_row_set(storage::WriteTxn& txn,
                                                                      const sql::TableSchema& table,
                                                                      const eval::ColumnScope& scope,
                                                                      std::span<const sql::Assignment> set_list,
                                                                      FlatCandidates& rows,
                                                                      std::span<const std::size_t> kept,
                                                                      const RewrittenWrite::ValueExprs& values,
                                                                      const RewrittenWrite::AnswerAhead& ahead,
                                                                      std::span<const sql::Value> params);

}  // namespace viduvurar::exec

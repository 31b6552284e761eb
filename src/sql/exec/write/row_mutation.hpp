// The row-mutation engine: applies the prepared row changes of one UPDATE or
// DELETE (a MutationTask) inside the write transaction, with the cascades
// they cause, from one last-in, first-out work list (never by recursion, so
// a long cascade chain grows a heap list, not the call stack).
//
// Per row, in order: re-read the row when others may have changed it earlier
// in the statement (a gone row is dropped uncounted; a changed one has its
// new values recomputed); BEFORE row triggers on copies (a trigger that
// changes or deletes the row fails the statement); NOT NULL and CHECK; the
// row's own foreign keys; the RESTRICT pre-check of referencing tables; the
// write (index entries of changed inputs replaced; a moved key deleted and
// inserted, "duplicate primary key" when the new key is taken); then the
// actions of referencing tables, one (table, foreign key) pair at a time, a
// cascade running to its end before the next pair; then AFTER row triggers.
// NO ACTION references are only recorded here and tested once after the
// whole statement (enforce_foreign_keys_for_change).
//
// Failures return at once; writes already made stay in the transaction,
// which the caller discards.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/write/fk_actions.hpp"
#include "sql/exec/write/mutation_task.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

// The largest stored record an UPDATE writes ("row too large" past it).
inline constexpr std::size_t kMaxUpdatedRecord = 1073741824;

struct MutationResult {
  std::vector<KeyedChange> changed;  // the root task's rows as written (RETURNING only)
  std::uint64_t count = 0;
};

// `binder` recomputes a per-row SET list for a statement row that changed
// earlier in the statement; null for DELETE and for SET lists without
// row-reading subqueries.
Result<MutationResult, sql::SqlError> apply_row_mutation(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                         MutationTask task, std::vector<DeferredFkCheck>& deferred,
                                                         const SetRowBinder* binder);

// Tests the queued NO ACTION references: every child row that still holds a
// referenced key must find a referenced row now.
Result<void, sql::SqlError> enforce_foreign_keys_for_change(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                            std::vector<DeferredFkCheck> deferred);

}  // namespace viduvurar::exec

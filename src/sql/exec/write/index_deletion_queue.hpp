// The index entries of the rows a row-mutation run deletes, gathered while
// the rows are deleted and removed later, tree by tree in key order, so the
// entries that share a leaf share one descent and the leaves are visited
// once each in order instead of once per row (remove_gathered_keys).
//
// Invariants:
// - A gathered entry belongs to a row already deleted from its table; until
//   the queue is flushed its index trees still hold the entry. The caller
//   flushes before anything may read or write an index tree of a table the
//   queue holds (a trigger, a foreign-key probe of that table's index, a
//   row update) and before the run ends, so no reader ever sees the extra
//   entries and the trees end as the row-by-row removal leaves them.
// - Gathering evaluates what remove_index_entries evaluates for the row
//   (partial-index predicates, expression key parts, full-text and JSON
//   terms) at the same point, so a row's error is the same error at the
//   same row; only the storage work moves to the flush.
// - A flush removes the full-text and GIN entries an INSERT left queued
//   first (catalog::flush_inverted_entries), as every removal does. The
//   queue is empty after a flush, also after a failed one; a failure fails
//   the statement, which its caller undoes whole.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/index/gathered_entries.hpp"
#include "sql/exec/index/index_expressions.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/value.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

class IndexDeletionQueue {
 public:
  // Gathers the entries of a deleted row in every index of `table` whose
  // predicate holds for it (the entries remove_index_entries removes).
  // A table gathered before under another index list is flushed first.
  Result<void, sql::SqlError> gather(storage::WriteTxn& txn, const sql::TableSchema& table,
                                     const IndexExpressions* exprs, std::span<const sql::Value> row,
                                     std::span<const sql::Value> primary_key, const CancelTokenRef& cancel);

  bool empty() const noexcept { return tables_.empty(); }
  // Whether entries of `table` (its stored name) are gathered.
  bool holds(std::string_view table) const noexcept;

  // Removes every gathered entry and empties the queue.
  Result<void, sql::SqlError> flush(storage::WriteTxn& txn);

 private:
  struct Table {
    std::string name;
    std::vector<std::string> trees;   // one per index, in index order
    std::vector<GatheredKeys> keys;   // one per index
    std::vector<std::string> indexes; // the index names the trees were made for
    bool inverted = false;
  };
  Table* find(std::string_view name) noexcept;

  std::vector<Table> tables_;
};

}  // namespace viduvurar::exec

// The streaming trivial scan of a compiled SELECT plan: the rows of a
// trivial statement (every row of one stored table, see plan_trivial_select)
// handed out one per call over a read snapshot that the stream owns.
//
// select_plan_streaming_scan, an operation of a compiled SELECT plan that
// needs none of the plan's parts (the statement's shape decides), takes the
// snapshot by value and answers one of:
//   - the snapshot back, untouched, when the statement is not trivial (the
//     caller then runs the general path with it);
//   - an error (Interrupted when the snapshot's token is already tripped, the
//     table lookup's or the first descent's failure), the snapshot dropped;
//   - the stream, standing before the table's first entry.
//
// TrivialRowStream::next gives the next output row, none at the end (and
// none ever after), or an error:
//   - Interrupted when the token is tripped (tested before every entry); the
//     stream stays usable and the next call tests again;
//   - page and overflow-chain failures, ReadBudgetExceeded: the cursor still
//     stands on the entry, a later call reads it again;
//   - decoding failures: the cursor has already moved past the entry, a later
//     call gives the next row.
// The statement is run without parameters (none is given), so a `$n` of
// its list is a parameter count mismatch. Tombstones are passed over. Every entry visited is counted (a retried one
// again); the count is added once, when the stream is destroyed, whether it
// was read to its end or abandoned, to the manager's count of entries read
// and to every read counter attached to the snapshot.
//
// The stream is the trivial form's full scan (cached_scan.hpp), the node
// EXPLAIN prints for the statement, handed out row by row.
//
// Ownership: the stream owns the snapshot, so the snapshot stays registered
// with the reader registry until the stream is destroyed; every page the
// stream visits enters the snapshot's page map and stays there, and inline
// values are decoded in place from those pages. One thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/compiled_select/cached_scan.hpp"
#include "sql/exec/compiled_select/select_plan.hpp"
#include "sql/tree/statement.hpp"
#include "storage/buffer/cursor.hpp"
#include "storage/txn/read_budget.hpp"
#include "storage/txn/read_txn.hpp"

namespace viduvurar::exec {

class TrivialRowStream {
 public:
  TrivialRowStream(storage::ReadTxn snapshot, ScanPlan plan, storage::Cursor cursor);
  TrivialRowStream(const TrivialRowStream&) = delete;
  TrivialRowStream& operator=(const TrivialRowStream&) = delete;

  Result<std::optional<plan::Row>, sql::SqlError> next();
  const std::vector<std::string>& names() const noexcept { return plan_.output_names; }
  // Entries visited so far (added to the counters when the stream goes).
  std::uint64_t visited() const noexcept { return tally_.value(); }

 private:
  // Declared first: destroyed last, after the tally has used the manager.
  storage::ReadTxn snapshot_;
  ScanPlan plan_;
  storage::Cursor cursor_;
  storage::ScanTally tally_;
  CancelTokenRef token_;
  std::vector<std::uint8_t> key_;    // an overflow entry's key
  std::vector<std::uint8_t> value_;  // an overflow entry's value
  bool finished_ = false;
};

// The stream, or the snapshot handed back when the statement is not trivial.
struct TrivialStreamAnswer {
  std::unique_ptr<TrivialRowStream> stream;
  std::optional<storage::ReadTxn> declined;
};

Result<TrivialStreamAnswer, sql::SqlError> select_plan_streaming_scan(const SelectPlan& /*plan*/,
                                                                      storage::ReadTxn snapshot,
                                                                      const catalog::Catalog& catalog,
                                                                      const sql::Statement& statement);

}  // namespace viduvurar::exec

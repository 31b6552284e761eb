// SqlTxnState: the SQL layer's bookkeeping of one write transaction, kept in
// the transaction's extension slot (storage/txn/txn_extension.hpp) and
// attached on first use: the deferred foreign-key checks and the
// transaction's SQL records (the inverted-index rows queued for a sorted
// write, with their flush marks).
//
// Invariants:
// - Both lists only grow between savepoints; a rollback to a savepoint cuts
//   each back to its length when the savepoint was taken (a savepoint taken
//   before the state was attached cuts both to empty), and dropping the
//   transaction frees them.
// - marks_taken counts the marks ever taken of the state; a record may grow
//   in place only while that count is what it was when the record was made,
//   so no savepoint lies inside a record.
// - The deferred checks are drained, first in first out, by the commit of the
//   SQL layer (check_pending_foreign_keys) before the storage commit; the
//   storage engine never reads either list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/txn/txn_extension.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::sql {

// A deferred foreign-key check, queued when a row is written: the
// referencing table and the row's stored key, the referencing column names
// at queueing time, the referenced table and its column names.
struct PendingFkCheck {
  std::string child_table;
  std::vector<std::uint8_t> child_key;
  std::vector<std::string> child_columns;
  std::string parent_table;
  std::vector<std::string> parent_columns;
};

// One entry of a transaction's SQL records; its kinds are their writer's.
class TxnRecord {
 public:
  virtual ~TxnRecord() = default;
};

class SqlTxnState final : public storage::TxnExtension {
 public:
  // The deferred checks, first in first out.
  std::vector<PendingFkCheck> fk_checks;
  std::vector<std::unique_ptr<TxnRecord>> records;

  storage::TxnExtensionMark mark() const noexcept override;
  void rollback_to(const storage::TxnExtensionMark& mark) noexcept override;
  std::uint64_t marks_taken() const noexcept { return marks_taken_; }

 private:
  mutable std::uint64_t marks_taken_ = 0;
};

// The SQL state of `txn`, attached on first use.
SqlTxnState& txn_state(storage::WriteTxn& txn);
// The SQL state of `txn` when attached, else null (attaches nothing).
SqlTxnState* find_txn_state(storage::WriteTxn& txn) noexcept;
const SqlTxnState* find_txn_state(const storage::WriteTxn& txn) noexcept;

}  // namespace viduvurar::sql

/*
 * Keeps savepoints of the SQL layer's transaction state as list lengths: mark notes how long the
 * two lists are and rollback_to cuts them back. The lengths travel by position, records at 0 and
 * fk_checks at 1, so both methods must change together.
 */
#include "sql/txn_state.hpp"

namespace viduvurar::sql {

namespace {

template <class T>
void cut_to(std::vector<T>& list, std::size_t length) noexcept {
  // Only shortens: a list already at or below the marked length stays as it is.
  if (list.size() > length) list.erase(list.begin() + static_cast<std::ptrdiff_t>(length), list.end());
}

}  // namespace

storage::TxnExtensionMark SqlTxnState::mark() const noexcept {
  ++marks_taken_;
  return storage::TxnExtensionMark{{records.size(), fk_checks.size()}};
}

void SqlTxnState::rollback_to(const storage::TxnExtensionMark& mark) noexcept {
  cut_to(records, mark.counts[0]);
  cut_to(fk_checks, mark.counts[1]);
}

SqlTxnState* find_txn_state(storage::WriteTxn& txn) noexcept {
  return dynamic_cast<SqlTxnState*>(txn.extension());
}

const SqlTxnState* find_txn_state(const storage::WriteTxn& txn) noexcept {
  return dynamic_cast<const SqlTxnState*>(txn.extension());
}

SqlTxnState& txn_state(storage::WriteTxn& txn) {
  if (SqlTxnState* state = find_txn_state(txn)) return *state;
  return static_cast<SqlTxnState&>(txn.attach_extension(std::make_unique<SqlTxnState>()));
}

}  // namespace viduvurar::sql

// CommitStamp: which committed state of which open data file something was
// read from. Commit ids only grow within one transaction manager and every
// commit gets a new one, so two equal stamps name the same committed data:
// an answer read at a stamp still holds for any transaction that starts
// from a state with that stamp, whoever else uses the database.
//
// A write transaction's base is the commit it started from; holding the
// writer gate, it sees nothing newer until it ends. The last commit's stamp
// is read under the manager's state lock, so a snapshot taken after reading
// it is of that commit or a newer one.
#pragma once

#include <cstdint>
#include <optional>

#include "memory/frame.hpp"

namespace viduvurar::memory {

struct CommitStamp {
  std::uint64_t manager = 0;  // the transaction manager's id (one per open file)
  std::uint64_t txn = 0;      // the commit slot's transaction id

  bool operator==(const CommitStamp&) const = default;
};

// The database's last commit.
inline CommitStamp committed_stamp(storage::Database& db) {
  storage::TxnManager& m = db.txn_manager();
  return CommitStamp{m.manager_id(), m.committed_slot()->txn_id};
}

// The commit the connection's open write transaction started from; none
// without one.
inline std::optional<CommitStamp> write_base_stamp(const Connection& c) {
  const storage::WriteTxn* w = c.txn_slot.write();
  if (w == nullptr) return std::nullopt;
  return CommitStamp{w->manager().manager_id(), w->committed().txn_id};
}

// The stamp the connection's open write transaction commits under when its
// commit succeeds; none without one.
inline std::optional<CommitStamp> write_commit_stamp(const Connection& c) {
  const storage::WriteTxn* w = c.txn_slot.write();
  if (w == nullptr) return std::nullopt;
  return CommitStamp{w->manager().manager_id(), w->page_version()};
}

}  // namespace viduvurar::memory

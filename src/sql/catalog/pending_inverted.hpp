// The full-text and GIN index entries an INSERT writes, kept per write
// transaction and written into their index trees in key order later: at
// commit, before any statement other than INSERT, before entries are
// removed from an index, and whenever the queue passes a size bound.
//
// A row's entries land on many leaves of a large index tree, one entry per
// term; written row by row, every entry walks to a cold leaf. Written as one
// sorted batch (WriteTxn::insert_sorted_batch), the entries that land on one
// leaf take one descent and one copy of that leaf between them.
//
// Invariants:
// - Queued entries are read by nothing: a read of an inverted index inside
//   the write transaction takes another road while entries are queued
//   (exec's inverted_index_readable), and every road that removes index
//   entries (UPDATE, DELETE, upsert, DDL, TRUNCATE, commit) flushes first.
// - The queue lives in the transaction's SQL records (sql/txn_state.hpp;
//   one record for the rows queued between two savepoints, each index
//   tree's entries in one buffer under its name, and a flush mark after
//   each flush), so a rollback to a savepoint drops the rows queued after it
//   and brings back, as queued, rows that were flushed only after it (their
//   tree changes are rolled back with the pages).
// - Queueing checks the storage limits of every key and value (a too-long
//   key fails the INSERT, not the commit) and counts as a mutation, so a
//   statement that fails after queueing leaves the transaction failed.
#pragma once

#include <string_view>

#include "common/byte_view.hpp"
#include "common/result.hpp"
#include "sql/catalog/index_build.hpp"
#include "sql/error.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::catalog {

// Queues one row's entries for index tree `tree`: key term ‖ 0x1F ‖ row_key,
// value the entry's payload.
Result<void, sql::SqlError> defer_inverted_entries(storage::WriteTxn& txn, std::string_view tree, ByteView row_key,
                                                   const sql::InvertedEntryList& entries);

// Whether entries are queued (cheap).
bool has_deferred_inverted_entries(storage::WriteTxn& txn) noexcept;

// Writes every queued entry into its tree, each tree's in key order.
Result<void, sql::SqlError> flush_inverted_entries(storage::WriteTxn& txn);

}  // namespace viduvurar::catalog

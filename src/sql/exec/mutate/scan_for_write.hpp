// Finding the rows an UPDATE or DELETE may change: every candidate row of a
// table as (stored key, decoded row), gathered inside the write transaction
// over the access path the WHERE allows, and returned whole before the
// caller changes anything. Because the list is complete first, a statement
// never meets a row it moved or changed itself and never visits a row twice.
//
// The scan narrows candidates only as far as the path's key bounds go; it
// never evaluates the WHERE (the caller does, on every candidate). Rows carry
// every column: VIRTUAL generated columns computed, DEFAULTs of columns a
// record predates filled in. Order: key order for the full scan, the
// primary-key paths and an IN list's probes (plan::write_path_options), index
// order for a secondary-index path.
//
// Cancellation: the write transaction's token is tested before every page of
// the full scan's page collection and before every entry of a walk; a tripped
// token fails with Interrupted and nothing is returned.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/error.hpp"
#include "sql/plan/access_path.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/plan/planner.hpp"
#include "sql/schema/table_schema.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

struct WriteCandidate {
  sql::ByteBuffer key;
  plan::Row row;
};

// Byte strings in one buffer: string i is at(i).
struct PackedBytes {
  sql::ByteBuffer bytes;
  std::vector<std::size_t> ends;

  std::size_t size() const noexcept { return ends.size(); }
  void push(ByteView b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    ends.push_back(bytes.size());
  }
  std::span<std::uint8_t> at(std::size_t i) {
    const std::size_t start = i == 0 ? 0 : ends[i - 1];
    return std::span<std::uint8_t>(bytes.data() + start, ends[i] - start);
  }
  ByteView at(std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : ends[i - 1];
    return ByteView(bytes.data() + start, ends[i] - start);
  }
};

// The candidates laid flat, for a caller that handles the rows itself:
// candidate i's key, its stored record (as the transaction held it when
// scanned) and its row (`width` values), with no allocation per row.
struct FlatCandidates {
  std::size_t width = 0;
  PackedBytes keys;
  PackedBytes records;
  std::vector<sql::Value> values;

  std::size_t size() const noexcept { return keys.size(); }
  std::span<sql::Value> row(std::size_t i) noexcept { return std::span<sql::Value>(values).subspan(i * width, width); }
};

// `filter` only chooses the access path (never an inverted one), planned
// with plan::write_path_options().
Result<std::vector<WriteCandidate>, sql::SqlError> scan_for_write(storage::WriteTxn& txn,
                                                                  const sql::TableSchema& table,
                                                                  const sql::Expr* filter);

// The same over a path the caller has already planned with
// plan_access_path(table, filter, false, plan::write_path_options()), for
// callers that also ask the path whether it decides the WHERE alone
// (path_expresses_where). `scope`: the table's column scope, when the
// caller has one (else the scan builds it).
Result<std::vector<WriteCandidate>, sql::SqlError> scan_for_write(storage::WriteTxn& txn,
                                                                  const sql::TableSchema& table,
                                                                  const plan::AccessPath& path,
                                                                  const eval::ColumnScope* scope = nullptr);

// Each stored entry (key, record) under an IN list's probes, in
// primary-key order, each once, for callers that handle the records
// themselves. The records are the transaction's own, valid during the call.
using EntryVisit = std::function<Result<void, sql::SqlError>(ByteView key, ByteView record)>;
Result<void, sql::SqlError> for_each_probed_entry(storage::WriteTxn& txn, const sql::TableSchema& table,
                                                  const plan::KeyProbes& probes, const EntryVisit& visit);

// The same candidates, in the same order, laid flat into `out` (emptied first).
Result<void, sql::SqlError> scan_for_write_flat(storage::WriteTxn& txn, const sql::TableSchema& table,
                                                const plan::AccessPath& path, FlatCandidates& out);

}  // namespace viduvurar::exec

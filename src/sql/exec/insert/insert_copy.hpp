// The table-to-table copy of INSERT INTO t SELECT * FROM s: when t and s are
// two different tables storing rows the same way and t has nothing to
// enforce beyond types and NULLs (no index, foreign key, CHECK, trigger,
// DEFAULT or generated column), each stored key and record of s is checked
// against t's column types and copied as bytes; a row whose stored cells
// disagree with t's types is decoded, converted and re-encoded instead.
//
// The scan and the insertions alternate in batches (256 KiB or 4096
// entries): each pass scans from the key after the last one copied, so no
// cursor spans the insertions. Any eligibility condition that fails sends
// the statement to the general road with nothing done.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/query.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec::insert {

// The rows copied, or none when the statement does not qualify.
Result<std::optional<std::uint64_t>, sql::SqlError> try_copy_insert(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                                    const sql::InsertStmt& stmt);

// Whether two tables store rows the same way (source first).
bool copy_layouts_match(const sql::TableSchema& source, const sql::TableSchema& target);

// The batch of (key, record) pairs collected by a copy pass.
struct CopyBatch {
  std::vector<std::uint8_t> bytes;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ends;  // (key end, entry end)
  static constexpr std::size_t kMaxBytes = 262144;
  static constexpr std::size_t kMaxEntries = 4096;
  bool full() const noexcept { return bytes.size() >= kMaxBytes || ends.size() >= kMaxEntries; }
  void clear() noexcept {
    bytes.clear();
    ends.clear();
  }
};
void push_batch_entry(CopyBatch& batch, ByteView key, ByteView record);

}  // namespace viduvurar::exec::insert

// What EXPLAIN reads besides the statement: the connection's catalog and the
// recorded row counts of the statement's transaction.
//
// A RowCountSource answers the entry count of a table's tree (never a scan):
// none when the tree does not exist in the transaction. The snapshot source
// fails with the interrupted error when the snapshot's token is tripped,
// before and after the lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "storage/txn/read_txn.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

class RowCountSource {
 public:
  virtual ~RowCountSource() = default;
  // `name` is the table's name as the catalog stores it.
  virtual Result<std::optional<std::uint64_t>, sql::SqlError> row_count(std::string_view name) = 0;
};

class WriteTxnRowCounts final : public RowCountSource {
 public:
  explicit WriteTxnRowCounts(storage::WriteTxn& txn) : txn_(txn) {}
  Result<std::optional<std::uint64_t>, sql::SqlError> row_count(std::string_view name) override;

 private:
  storage::WriteTxn& txn_;
};

class SnapshotRowCounts final : public RowCountSource {
 public:
  explicit SnapshotRowCounts(storage::ReadTxn& snapshot) : snapshot_(snapshot) {}
  Result<std::optional<std::uint64_t>, sql::SqlError> row_count(std::string_view name) override;

 private:
  storage::ReadTxn& snapshot_;
};

struct ExplainContext {
  const catalog::Catalog& catalog;
  RowCountSource& rows;
};

}  // namespace viduvurar::exec

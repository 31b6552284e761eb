#include "sql/exec/explain/explain_context.hpp"

#include "sql/exec/select/shared_routines.hpp"

namespace viduvurar::exec {

Result<std::optional<std::uint64_t>, sql::SqlError> WriteTxnRowCounts::row_count(std::string_view name) {
  auto count = txn_.table_entry_count(name);
  if (!count.ok()) {
    if (count.error().is(storage::StorageError::Kind::TableNotFound)) return std::optional<std::uint64_t>();
    return Err{sql::SqlError(std::move(count).error())};
  }
  return std::optional<std::uint64_t>(*count);
}

Result<std::optional<std::uint64_t>, sql::SqlError> SnapshotRowCounts::row_count(std::string_view name) {
  std::optional<storage::TableEntry> entry = VIDU_TRY(open_tree_if_present(snapshot_, name));
  if (!entry) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(entry->entry_count);
}

}  // namespace viduvurar::exec

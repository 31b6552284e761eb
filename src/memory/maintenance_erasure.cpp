// The model-free forget and verify.
#include <set>

#include "memory/erasure.hpp"
#include "memory/maintenance.hpp"
#include "memory/verify.hpp"

namespace viduvurar::memory {

// Collects the absent columns before failing, so one error names them all. False comes back only
// for an absent optional table; an optional table that exists but lacks a column is still an
// error, because the delete would go on to use it.
Result<bool, MemError> check_required_tables(Connection& c, std::string_view table,
                                             std::span<const std::string_view> columns, bool optional) {
  const std::optional<sql::TableSchema> schema = c.table_schema(table);
  if (!schema) {
    if (optional) return false;
    return Err{MemError::msg("memory maintenance cannot safely erase atoms: required table '{}' is missing", table)};
  }
  std::vector<std::string_view> missing;
  for (std::string_view column : columns) {
    bool found = false;
    for (const sql::ColumnDef& col : schema->columns) found = found || col.name == column;
    if (!found) missing.push_back(column);
  }
  if (!missing.empty()) {
    return Err{MemError::msg("memory maintenance cannot safely erase atoms: table '{}' lacks {}", table,
                             fmt::join(missing, ", "))};
  }
  return true;
}

// Narrows the ids first, then checks the schema, and only then takes the write guard and deletes.
// A missing table or column is therefore reported before the delete starts, not halfway through
// it.
Result<ErasureReceipt, MemError> maintenance_forget(storage::Database& db, Connection& c, std::int64_t region_id,
                                                    bool encrypted, std::string_view table,
                                                    std::span<const std::int64_t> ids, bool force,
                                                    const CancelTokenRef& token, OperationGuard& guard) {
  std::vector<std::int64_t> remaining(ids.begin(), ids.end());
  std::vector<std::int64_t> skipped;
  // With force the split is not run at all: every requested id goes on to the delete and the
  // receipt lists none as skipped.
  if (!force) {
    ImmutableSplit split = VIDU_TRY(split_immutable(c, region_id, table, ids, token));
    remaining = std::move(split.remaining);
    skipped = std::move(split.skipped);
  }
  VIDU_TRY(check_cancel(token));
  // Reached with an empty id list or when the split skipped every id. It returns before the schema
  // checks, so a database lacking one of the tables below still gets a receipt with zero rows.
  if (remaining.empty()) return ErasureReceipt::of(encrypted, 0, {}, std::move(skipped));

  using Columns = std::vector<std::string_view>;
  VIDU_TRY(check_required_tables(
      c, table, encrypted ? Columns{"id", "region_id", "key_slot", "key_gen"} : Columns{"id", "region_id"}, false));
  VIDU_TRY(check_required_tables(c, "memory_meta", Columns{"key", "value"}, false));
  VIDU_TRY(check_required_tables(c, "memory_edges", Columns{"src_id", "dst_id"}, false));
  VIDU_TRY(check_required_tables(c, "memory_idempotency", Columns{"atom_id"}, false));
  // The two similarity tables may be absent. These flags carry that answer into the delete of
  // either branch.
  const bool policies = VIDU_TRY(check_required_tables(c, "memory_similarity_policies", Columns{"src_id"}, true));
  const bool similarity_edges =
      VIDU_TRY(check_required_tables(c, "memory_similarity_edges", Columns{"src_id", "dst_id"}, true));

  // Held until the function returns, so it spans the whole transaction, commit included.
  MemoryWriteGuard write_lock(db);
  const std::string list = format_id_list(remaining);
  std::uint64_t rows = 0;
  std::vector<SlotErasure> erased;
  if (encrypted) {
    std::tie(rows, erased) =
        VIDU_TRY(erase_sealed_atoms(db, c, region_id, table, list, guard, token, policies, similarity_edges));
  } else {
    VIDU_TRY(check_cancel(token));
    VIDU_TRY(begin(c));
    // The result is tested by hand because an early return through VIDU_TRY would leave the
    // transaction begun above open. The rollback comes first, then the delete's own error is
    // passed on.
    auto deleted = execute_in_transaction(c, region_id, table, list, policies, similarity_edges);
    if (!deleted.ok()) {
      rollback_quietly(c);
      return Err{std::move(deleted).error()};
    }
    VIDU_TRY(commit_or_rollback(c));
    rows = *deleted;
  }
  return ErasureReceipt::of(encrypted, rows, std::move(erased), std::move(skipped));
}

// The token is checked before the operation guard is built, so an already cancelled call ends
// without taking it. The guard is declared before the connection and so outlives it. The region
// key is not opened here.
Result<ErasureReceipt, MemError> MemoryMaintenance::forget(std::string_view region, std::span<const std::int64_t> ids,
                                                           bool force) {
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  const std::string name = lower_name(region);
  OperationGuard guard(database_);
  ConnectionPtr c = VIDU_TRY(open_connection(database_));
  const auto [row, table] = VIDU_TRY(resolve_maintenance_region(*c, *database_, name));
  return maintenance_forget(*database_, *c, row.id, row.encrypted, table, ids, force, token, guard);
}

Result<std::vector<AtomAttestation>, MemError> MemoryMaintenance::verify(std::string_view region,
                                                                         std::span<const std::int64_t> ids) {
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  const std::string name = lower_name(region);
  OperationGuard guard(database_);
  ConnectionPtr c = VIDU_TRY(open_connection(database_));
  const auto [row, table] = VIDU_TRY(resolve_maintenance_region(*c, *database_, name));
  // Plaintext regions return before the key is opened. For an encrypted region, failing to open
  // the key ends the call before any atom is attested.
  if (!row.encrypted) return attest_plaintext_atoms(*c, row.id, table, ids, token);
  const SecretKey32 wrap_key = VIDU_TRY(maintenance_open_region_key(*database_, name, row));
  return attest_sealed_atoms(*database_, *c, row.id, table, wrap_key, ids, token);
}

}  // namespace viduvurar::memory

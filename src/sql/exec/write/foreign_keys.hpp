// The referencing side of foreign keys: every row written into a table with
// foreign keys must point at an existing row of the referenced table.
//
// A key with a NULL referencing value is satisfied (MATCH SIMPLE). A key
// that is DEFERRABLE INITIALLY DEFERRED queues a PendingFkCheck in the write
// transaction's SQL state (sql/txn_state.hpp), checked by
// check_pending_foreign_keys before the commit; any other key is probed at
// once. The referenced row is found in the parent's
// own tree (primary key with bytewise collations) or in the unique index
// backing the referenced columns; when that index's collations differ from
// the columns' own, the row it names is read and compared under the
// columns' collations. A primary-key probe that succeeded is remembered in
// the transaction's present-key memo (one key per tree).
//
// Parents are found by their stored name (a TEMP table named like the
// parent never answers). A row that refers to itself is satisfied without a
// lookup. Prepared probes (prepare_foreign_key) are built once per
// statement; their resolution errors surface only when a row needs them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/catalog/validation.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/error.hpp"
#include "sql/schema/table_schema.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec::insert {

// One foreign key of a table, resolved against its parent.
struct FkProbe {
  const sql::TableSchema* table = nullptr;  // the referencing table
  const sql::ForeignKeySchema* fk = nullptr;
  const sql::TableSchema* parent = nullptr;
  std::optional<sql::SqlError> error;  // resolution failure, reported per row
  catalog::FkColumnKey key;            // referenced positions and key collations
  const sql::IndexSchema* backing = nullptr;
  std::string tree;   // the tree probed
  bool recheck = false;
  bool self_reference = false;
  std::string label;  // the constraint name, else the referenced table as written
};

FkProbe prepare_foreign_key(const catalog::Catalog& catalog, const sql::TableSchema& table,
                            const sql::ForeignKeySchema& fk);
std::vector<FkProbe> prepare_foreign_keys(const catalog::Catalog& catalog, const sql::TableSchema& table);

// Checks one foreign key of one row (full row, logical order).
Result<void, sql::SqlError> check_row_foreign_key(storage::WriteTxn& txn, const FkProbe& probe,
                                                  std::span<const sql::Value> row, sql::ByteBuffer& key,
                                                  const CancelTokenRef& cancel);
// The immediate probe of the parent (no deferral, no self-reference test).
Result<void, sql::SqlError> probe_foreign_key(storage::WriteTxn& txn, const FkProbe& probe,
                                              std::span<const sql::Value> row, sql::ByteBuffer& key,
                                              const CancelTokenRef& cancel);

// Drains the transaction's deferred checks in queue order; the first
// failure ends the check.
Result<void, sql::SqlError> check_pending_foreign_keys(storage::WriteTxn& txn, const catalog::Catalog& catalog);

// The values at the referencing positions, plain key encoding, appended.
void fk_key_plain(const sql::ForeignKeySchema& fk, std::span<const sql::Value> row, sql::ByteBuffer& out);
// The values at `positions`, each under the collation at the same index.
void fk_key_collated(std::span<const std::uint16_t> positions, std::span<const sql::Collation> collations,
                     std::span<const sql::Value> row, sql::ByteBuffer& out);

}  // namespace viduvurar::exec::insert

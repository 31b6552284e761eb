/*
 * Resolves foreign keys into probes and tests rows against them. A prepared FkProbe carries the
 * parent, the tree to search and any resolution error; a row passes the NULL, deferral and
 * self-reference tests before its key is encoded and looked up. Deferred checks travel through the
 * transaction state as names and key bytes, then are resolved again against the catalog and the
 * row as stored at that time. Both routes end in probe_foreign_key, which rebuilds the caller's
 * scratch key buffer.
 */
#include "sql/exec/write/foreign_keys.hpp"

#include <algorithm>

#include "sql/catalog/lookup.hpp"
#include "sql/encoding/key.hpp"
#include "sql/exec/index/index_entries.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/txn_state.hpp"

namespace viduvurar::exec::insert {

using sql::SqlError;
using sql::Value;

namespace {

// One NULL is enough to satisfy a multi-column key: (5, NULL) passes even if no parent row
// contains 5. The positions in fk.columns index the row directly, so the row must be complete and
// in table order.
bool any_null(const sql::ForeignKeySchema& fk, std::span<const Value> row) {
  for (std::uint16_t c : fk.columns)
    if (row[c].is_null()) return true;
  return false;
}

void encode_collated(const Value& v, sql::Collation c, sql::ByteBuffer& out) {
  if (c == sql::Collation::Binary) {
    sql::encode_key_value(v, out);
  } else {
    sql::encode_key_value_collated(v, c, out);
  }
}

// Finds the parent row for an encoded key. Without a backing index the key is the parent's row key
// and its presence settles the matter. With one, the entry's value is itself a row key, which is
// followed only when recheck holds bytes to compare.
Result<void, SqlError> lookup_referenced_key(storage::WriteTxn& txn, const FkProbe& probe, ByteView key,
                                             const sql::ByteBuffer* recheck, const CancelTokenRef& cancel) {
  const bool primary = probe.backing == nullptr;
  // The memo is consulted and filled only for the parent's own tree, so a run of child rows naming
  // the same parent can skip the read.
  if (primary && txn.key_known_present(probe.tree, key)) return {};
  auto found = txn.get(probe.tree, key);
  if (!found.ok()) return Err{SqlError(std::move(found).error())};
  if (!found->has_value()) return Err{SqlError::foreign_key_violation(probe.label)};
  if (recheck == nullptr) {
    if (primary) txn.remember_present_key(probe.tree, key);
    return {};
  }
  // Here the tree is a unique index, and the value found is the key of the parent row in the
  // parent's table.
  const std::vector<std::uint8_t> row_key = std::move(**found);
  auto record = txn.get(probe.parent->name, row_key);
  if (!record.ok()) return Err{SqlError(std::move(record).error())};
  if (!record->has_value()) return Err{SqlError::foreign_key_violation(probe.label)};
  const eval::ColumnScope scope = eval::build_column_scope(probe.parent->columns);
  plan::Row row = VIDU_TRY(plan::decode_row_values(*probe.parent, scope, row_key, **record, cancel.get()));
  // The referenced columns are encoded again under their own collations. If the index folds case
  // but the column is Binary, child 'abc' can reach the entry of parent 'ABC'; the bytes then
  // differ and the row is refused.
  sql::ByteBuffer stored;
  fk_key_collated(probe.key.positions, probe.key.collations, row, stored);
  if (stored != *recheck) return Err{SqlError::foreign_key_violation(probe.label)};
  return {};
}

}  // namespace

void fk_key_plain(const sql::ForeignKeySchema& fk, std::span<const Value> row, sql::ByteBuffer& out) {
  for (std::uint16_t c : fk.columns) sql::encode_key_value(row[c], out);
}

void fk_key_collated(std::span<const std::uint16_t> positions, std::span<const sql::Collation> collations,
                     std::span<const Value> row, sql::ByteBuffer& out) {
  // The shorter list bounds the loop, so neither span is read past its end.
  const std::size_t n = std::min(positions.size(), collations.size());
  for (std::size_t i = 0; i < n; ++i) encode_collated(row[positions[i]], collations[i], out);
}

// Failures are stored in the probe instead of returned, and leave the later fields at their
// defaults, so error must be tested before key, backing or tree is used. The probe keeps pointers
// to the table and the key definition, which must outlive it.
FkProbe prepare_foreign_key(const catalog::Catalog& catalog, const sql::TableSchema& table,
                            const sql::ForeignKeySchema& fk) {
  FkProbe p;
  p.table = &table;
  p.fk = &fk;
  p.label = fk.name ? *fk.name : fk.foreign_table;
  p.self_reference = fk.foreign_table == table.name;
  p.parent = catalog::fk_parent_table(catalog, table, fk);
  if (p.parent == nullptr) {
    p.error = SqlError::table_not_found(fk.foreign_table);
    return p;
  }
  auto key = catalog::resolve_fk_column_positions(*p.parent, fk);
  if (!key.ok()) {
    p.error = std::move(key).error();
    return p;
  }
  p.key = std::move(key).value();
  auto backing = catalog::check_fk_backing_index(*p.parent, p.key);
  if (!backing.ok()) {
    p.error = std::move(backing).error();
    return p;
  }
  p.backing = *backing;
  // A null backing index is a valid result: the referenced columns form the parent's row key, so
  // its own tree is probed.
  if (p.backing == nullptr) {
    p.tree = p.parent->name;
    return p;
  }
  catalog::index_tree_name_into(p.tree, p.parent->name, p.backing->name);
  // One differing position is enough to require the recheck. With key collations (Binary, Binary)
  // and an index whose second part uses another collation, the first position agrees and the
  // second sets the flag. An expression part counts as Binary.
  for (std::size_t i = 0; i < p.key.collations.size() && i < p.backing->key_parts.size(); ++i) {
    const sql::IndexKeyPart& part = p.backing->key_parts[i];
    const sql::Collation used = part.column ? part.collation : sql::Collation::Binary;
    if (used != p.key.collations[i]) p.recheck = true;
  }
  return p;
}

// The probes keep the order of table.foreign_keys and point into that vector, so it must not be
// changed while they are in use.
std::vector<FkProbe> prepare_foreign_keys(const catalog::Catalog& catalog, const sql::TableSchema& table) {
  std::vector<FkProbe> out;
  out.reserve(table.foreign_keys.size());
  for (const sql::ForeignKeySchema& fk : table.foreign_keys) out.push_back(prepare_foreign_key(catalog, table, fk));
  return out;
}

Result<void, SqlError> probe_foreign_key(storage::WriteTxn& txn, const FkProbe& probe, std::span<const Value> row,
                                         sql::ByteBuffer& key, const CancelTokenRef& cancel) {
  // The NULL test comes before the stored error, so a row with a NULL reference is accepted even
  // when the parent table cannot be resolved.
  if (any_null(*probe.fk, row)) return {};
  if (probe.error) return Err{*probe.error};
  key.clear();
  if (probe.backing == nullptr) {
    // The plain encoding is the one used for row keys, so these bytes can be looked up directly in
    // the parent's tree.
    fk_key_plain(*probe.fk, row, key);
    return lookup_referenced_key(txn, probe, key, nullptr, cancel);
  }
  // The search key must use the collations of the index parts, not those of the columns, to match
  // the bytes of the index entries. The difference, if there is one, is settled by the recheck
  // below.
  for (std::size_t i = 0; i < probe.fk->columns.size(); ++i) {
    const sql::IndexKeyPart* part = i < probe.backing->key_parts.size() ? &probe.backing->key_parts[i] : nullptr;
    const sql::Collation c = part && part->column ? part->collation : sql::Collation::Binary;
    encode_collated(row[probe.fk->columns[i]], c, key);
  }
  if (!probe.recheck) return lookup_referenced_key(txn, probe, key, nullptr, cancel);
  sql::ByteBuffer recheck;
  fk_key_collated(probe.fk->columns, probe.key.collations, row, recheck);
  return lookup_referenced_key(txn, probe, key, &recheck, cancel);
}

Result<void, SqlError> check_row_foreign_key(storage::WriteTxn& txn, const FkProbe& probe,
                                             std::span<const Value> row, sql::ByteBuffer& key,
                                             const CancelTokenRef& cancel) {
  const sql::ForeignKeySchema& fk = *probe.fk;
  if (any_null(fk, row)) return {};
  const sql::TableSchema& table = *probe.table;
  // Deferral is decided before the probe's error is looked at, so an unresolved parent does not
  // fail the row here. The queued check holds copies of names and the encoded primary key, and
  // therefore does not depend on this table definition or probe staying alive.
  if (fk.deferrable && fk.initially_deferred) {
    sql::PendingFkCheck check;
    check.child_table = table.name;
    sql::ByteBuffer child_key;
    for (std::uint16_t p : table.primary_key) sql::encode_key_value(row[p], child_key);
    check.child_key = std::move(child_key);
    for (std::uint16_t c : fk.columns) check.child_columns.push_back(table.columns[c].name);
    check.parent_table = fk.foreign_table;
    check.parent_columns = fk.referred_columns;
    sql::txn_state(txn).fk_checks.push_back(std::move(check));
    return {};
  }
  // Encodes the referencing values and the row's own referenced values under the same collations.
  // A row with id 7 and parent 7 gives equal bytes and passes whether or not it is stored yet.
  // Referenced positions exist only if resolution succeeded, hence the error test.
  if (probe.self_reference && !probe.error) {
    key.clear();
    fk_key_collated(fk.columns, probe.key.collations, row, key);
    sql::ByteBuffer own;
    fk_key_collated(probe.key.positions, probe.key.collations, row, own);
    if (key == own) return {};
  }
  return probe_foreign_key(txn, probe, row, key, cancel);
}

Result<void, SqlError> check_pending_foreign_keys(storage::WriteTxn& txn, const catalog::Catalog& catalog) {
  sql::SqlTxnState* state = sql::find_txn_state(txn);
  if (state == nullptr || state->fk_checks.empty()) return {};
  // The queue is emptied before the first check runs, so a failure leaves nothing queued,
  // including the checks not yet reached.
  std::vector<sql::PendingFkCheck> checks = std::move(state->fk_checks);
  state->fk_checks.clear();
  sql::ByteBuffer key;
  for (const sql::PendingFkCheck& check : checks) {
    const sql::TableSchema* table = catalog::find_stored_table(catalog, check.child_table);
    // A table that no longer exists has no rows left to check.
    if (table == nullptr) continue;
    const sql::ForeignKeySchema* match = nullptr;
    // The constraint is found again by parent name, referenced columns and referencing column
    // names in order. If none matches, the check is skipped.
    for (const sql::ForeignKeySchema& fk : table->foreign_keys) {
      if (fk.foreign_table != check.parent_table || fk.referred_columns != check.parent_columns) continue;
      if (fk.columns.size() != check.child_columns.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < fk.columns.size() && same; ++i)
        same = table->columns[fk.columns[i]].name == check.child_columns[i];
      if (same) {
        match = &fk;
        break;
      }
    }
    if (match == nullptr) continue;
    auto record = txn.get(table->name, check.child_key);
    if (!record.ok()) return Err{SqlError(std::move(record).error())};
    // No row under the queued key means there is nothing left to satisfy the constraint for.
    if (!record->has_value()) continue;
    const eval::ColumnScope scope = eval::build_column_scope(table->columns);
    // The values come from the stored row, not from the time of queuing: a row inserted with
    // reference 5 and then updated to 6 under the same key is checked for 6.
    plan::Row row = VIDU_TRY(plan::decode_row_values(*table, scope, check.child_key, **record, txn.cancel().get()));
    const FkProbe probe = prepare_foreign_key(catalog, *table, *match);
    // Goes straight to the probe, because check_row_foreign_key would queue a deferred key again.
    VIDU_TRY(probe_foreign_key(txn, probe, row, key, txn.cancel()));
  }
  return {};
}

}  // namespace viduvurar::exec::insert

/*
 * Finds the child rows that depend on a parent row's key and prepares what a referential action
 * does to them. A check goes from the child map to the action, then to whether the key changed,
 * and only then encodes the old key and probes the child's backing index for hits. Hits carry row
 * keys, which the later helpers use to load the rows or clear the whole table. The parent key
 * travels in plain encoding and is re-encoded only where the index or the foreign key uses another
 * collation.
 */
#include "sql/exec/write/fk_actions.hpp"

#include <algorithm>

#include "sql/catalog/constraint_indexes.hpp"
#include "sql/catalog/lookup.hpp"
#include "sql/catalog/names.hpp"
#include "sql/encoding/key.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/plan/decode_plans.hpp"
#include "storage/txn/write_scan.hpp"

namespace viduvurar::exec {

namespace {

using storage::ScanStep;

// Returns the first column whose name matches under names_equal, as a position that also indexes a
// row's values.
std::optional<std::size_t> column_named(const sql::TableSchema& t, std::string_view name) {
  for (std::size_t i = 0; i < t.columns.size(); ++i)
    if (catalog::names_equal(t.columns[i].name, name)) return i;
  return std::nullopt;
}

// Strips only the space character, so a trailing tab still counts; the result views the caller's
// bytes.
std::string_view rtrim_spaces(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Folds only A to Z, so bytes outside ASCII must match exactly. Folding never changes the length,
// which is why unequal sizes can be refused first.
bool ascii_equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Counts a month as 30 days, so 1 month equals 30 days: both give 2,592,000,000,000 microseconds.
// The 128-bit arithmetic keeps large month counts from overflowing.
__int128 interval_length(const sql::Interval& iv) {
  constexpr __int128 kDay = 86'400'000'000;
  return (static_cast<__int128>(iv.months) * 30 + iv.days) * kDay + iv.micros;
}

// A collation matters only when both values have the type it applies to; mixed types and NULLs
// fall through to values_identical.
bool same_under(const sql::Value& a, const sql::Value& b, sql::Collation c) {
  if (a.is(sql::ValueTag::Text) && b.is(sql::ValueTag::Text)) {
    if (c == sql::Collation::NoCase) return ascii_equal_nocase(a.as_text(), b.as_text());
    if (c == sql::Collation::Rtrim) return rtrim_spaces(a.as_text()) == rtrim_spaces(b.as_text());
    return a.as_text() == b.as_text();
  }
  if (a.is(sql::ValueTag::Interval) && b.is(sql::ValueTag::Interval) && c == sql::Collation::IntervalLength)
    return interval_length(a.as_interval()) == interval_length(b.as_interval());
  return values_identical(a, b);
}

// Encodings can be compared byte for byte only when both sides were built under the same
// collation, so callers must pass the same one for each column on both sides.
void encode_under(const sql::Value& v, sql::Collation c, sql::ByteBuffer& out) {
  if (c == sql::Collation::Binary) sql::encode_key_value(v, out);
  else sql::encode_key_value_collated(v, c, out);
}

}  // namespace

sql::SqlError referenced_by(std::string_view parent, std::string_view child) {
  return sql::SqlError::foreign_key_violation("cannot change '" + std::string(parent) + "': referenced by '" +
                                              std::string(child) + "'");
}

// The cache holds names and positions rather than pointers, and the pointers are looked up afresh
// on each call. Those handed out point into the catalog's table definitions, so they must not be
// kept across a change to them.
std::vector<FkChild> fk_child_tables(catalog::Catalog& catalog, std::string_view table) {
  catalog::FkChildrenCache& cache = catalog.fk_children_cache;
  // A change to the foreign keys has to move the generation, or the old map would be served and
  // its positions could be wrong.
  if (!cache.children || cache.generation != catalog.generation) {
    catalog::NameMap<std::vector<std::pair<std::string, std::size_t>>> map;
    for (const auto& [name, def] : catalog.tables)
      for (std::size_t i = 0; i < def.foreign_keys.size(); ++i)
        map[def.foreign_keys[i].foreign_table].emplace_back(name, i);
    // Children in name order, then key order: which RESTRICT reference a
    // change reports, and the order of the actions, must not follow the
    // catalog's hash order (which other tables and the load history move).
    for (auto& [parent, children] : map) std::sort(children.begin(), children.end());
    cache.children = std::move(map);
    cache.generation = catalog.generation;
  }
  std::vector<FkChild> out;
  const auto it = cache.children->find(table);
  if (it == cache.children->end()) return out;
  for (const auto& [child, pos] : it->second) {
    const auto def = catalog.tables.find(child);
    // Guards the indexing below: a position from an outdated map could lie past the end of the
    // child's key list.
    VIDU_ASSERT(def != catalog.tables.end() && pos < def->second.foreign_keys.size(),
                "the child-table map follows the catalog generation");
    out.push_back(FkChild{child, &def->second.foreign_keys[pos]});
  }
  return out;
}

FkAction fk_action_for(const sql::ForeignKeySchema& fk, bool update) noexcept {
  const std::uint8_t a = update ? fk.on_update : fk.on_delete;
  // A stored byte outside the enum, such as 7, is treated as NO ACTION, so the cast only sees 0 to
  // 4.
  return a <= 4 ? static_cast<FkAction>(a) : FkAction::NoAction;
}

// All referenced columns are visited even after a difference is found, because a NULL in a later
// column overrides it: changing (1, NULL) to (2, NULL) sets changed at the first column and still
// returns false at the second.
Result<bool, sql::SqlError> referenced_key_changed(const sql::TableSchema& parent, const sql::ForeignKeySchema& fk,
                                                   std::span<const sql::Value> old_row, const Row* new_row) {
  const catalog::FkColumnKey key = VIDU_TRY(catalog::resolve_fk_column_positions(parent, fk));
  bool changed = false;
  for (std::size_t i = 0; i < fk.referred_columns.size(); ++i) {
    const auto col = column_named(parent, fk.referred_columns[i]);
    if (!col) return Err{sql::SqlError::column_not_found(fk.referred_columns[i])};
    const sql::Value& old_v = old_row[*col];
    if (old_v.is_null()) return false;
    if (new_row && !same_under(old_v, (*new_row)[*col], key.collations[i])) changed = true;
  }
  // A deletion gets here only when every old referenced value was non-NULL.
  return new_row ? changed : true;
}

// NULLs are encoded like other values here, so the caller should first ask referenced_key_changed,
// which rules them out.
Result<sql::ByteBuffer, sql::SqlError> referenced_key_bytes(const sql::TableSchema& parent,
                                                            const sql::ForeignKeySchema& fk,
                                                            std::span<const sql::Value> row) {
  sql::ByteBuffer out;
  for (const std::string& name : fk.referred_columns) {
    const auto col = column_named(parent, name);
    if (!col) return Err{sql::SqlError::column_not_found(name)};
    sql::encode_key_value(row[*col], out);
  }
  return out;
}

// The result points into child.indexes and lives only as long as that schema does.
Result<const sql::IndexSchema*, sql::SqlError> fk_backing_index(const sql::TableSchema& child,
                                                                const sql::ForeignKeySchema& fk,
                                                                const catalog::FkColumnKey& key) {
  for (const sql::IndexSchema& ix : child.indexes)
    if (catalog::is_fk_child_index(ix, fk, key)) return &ix;
  return Err{sql::SqlError::foreign_key_violation("no index backs the foreign key on '" + child.name + "'")};
}

// Two questions steer the lookup. If the index collations equal the foreign key's (exact), each
// entry under the prefix is a hit; otherwise entries are only candidates. If some index part is
// not Binary (collated), the plain key cannot serve as prefix and is rebuilt. For example, a
// Binary reference to 'Ab' over a NOCASE index also meets the entry for 'AB', which the second
// pass drops.
Result<void, sql::SqlError> enforce_foreign_key(storage::WriteTxn& txn, const sql::TableSchema& child,
                                                const sql::IndexSchema& index,
                                                std::span<const sql::Collation> collations,
                                                const sql::ByteBuffer& key, std::vector<IndexHit>& hits) {
  const std::string tree = catalog::index_tree_name(child.name, index.name);
  const std::size_t n = collations.size();
  auto part_collation = [&](std::size_t i) {
    // Expression parts and positions past the index's parts count as Binary.
    return i < index.key_parts.size() && index.key_parts[i].column ? index.key_parts[i].collation
                                                                  : sql::Collation::Binary;
  };
  bool exact = true, collated = false;
  for (std::size_t i = 0; i < n; ++i) exact &= collations[i] == part_collation(i);
  for (const sql::IndexKeyPart& p : index.key_parts) collated |= p.column && p.collation != sql::Collation::Binary;

  std::vector<sql::Value> values;
  sql::ByteBuffer prefix = key;
  if (!exact || collated) {
    // Decoded values are needed to rebuild the prefix or to filter candidates; an exact,
    // all-Binary index uses the key bytes as they are.
    values = VIDU_TRY(sql::decode_key_values(key, index.key_parts.size()));
    if (collated) {
      prefix.clear();
      for (std::size_t i = 0; i < values.size(); ++i) encode_under(values[i], part_collation(i), prefix);
    }
  }
  std::vector<IndexHit> found;
  // Candidates are kept apart from the caller's vector, so hits receives only confirmed entries.
  std::vector<IndexHit>& into = exact ? hits : found;
  VIDU_TRY(txn.for_each_from<sql::SqlError>(tree, prefix, [&](ByteView entry, ByteView value) -> ScanStep {
    // Entries come in key order starting at the prefix, so the first one without it ends the
    // matches.
    if (!key_has_prefix(entry, prefix)) return ScanStep::Stop;
    IndexHit hit{sql::ByteBuffer(entry.begin(), entry.end()), {}};
    // A unique index can hold the row key in the entry's value. Otherwise the row key is what
    // follows the prefix: with a 5-byte prefix, a 9-byte entry gives a 4-byte row key. This needs
    // the prefix to cover all key parts of the index.
    if (index.unique && !value.empty()) hit.row_key.assign(value.begin(), value.end());
    else hit.row_key.assign(entry.begin() + static_cast<std::ptrdiff_t>(prefix.size()), entry.end());
    into.push_back(std::move(hit));
    return ScanStep::Continue;
  }));
  if (exact) return {};

  sql::ByteBuffer wanted, have;
  // The wanted key and each candidate's key are both encoded under the foreign key's collations,
  // so equal bytes mean equal keys.
  for (std::size_t i = 0; i < n; ++i) encode_under(values[i], collations[i], wanted);
  const eval::ColumnScope scope = eval::build_column_scope(child.columns);
  for (IndexHit& hit : found) {
    auto stored = VIDU_TRY(txn.get(child.name, hit.row_key));
    // An entry whose row no longer exists references nothing.
    if (!stored) continue;
    const plan::Row row = VIDU_TRY(plan::decode_row_values(child, scope, hit.row_key, *stored, txn.cancel().get()));
    // Without the reset, bytes of the previous candidate would stay in front and no later row
    // could match.
    have.clear();
    // Reading the column position relies on a backing index having no expression parts.
    for (std::size_t i = 0; i < index.key_parts.size() && i < n; ++i)
      encode_under(row[*index.key_parts[i].column], collations[i], have);
    if (have == wanted) hits.push_back(std::move(hit));
  }
  return {};
}

// Missing rows are skipped, so the result can be shorter than the hits and must be matched by row
// key, not by index.
Result<std::vector<KeyedRow>, sql::SqlError> fetch_rows_by_key(storage::WriteTxn& txn,
                                                               const sql::TableSchema& table,
                                                               std::span<const IndexHit> hits) {
  const eval::ColumnScope scope = eval::build_column_scope(table.columns);
  std::vector<KeyedRow> out;
  for (const IndexHit& hit : hits) {
    auto stored = VIDU_TRY(txn.get(table.name, hit.row_key));
    if (!stored) continue;
    Row row = VIDU_TRY(plan::decode_row_values(table, scope, hit.row_key, *stored, txn.cancel().get()));
    out.push_back(KeyedRow{hit.row_key, std::move(row)});
  }
  return out;
}

// Equal counts alone would not show that the hits are the table's rows, so each hit is also looked
// up. This assumes distinct hits. With 3 hits, 3 rows and 3 index entries the trees are cleared; a
// fourth row makes it return false. All tests come before the first clear, which is what leaves
// the data untouched on false.
Result<bool, sql::SqlError> try_clear_referencing_table(storage::WriteTxn& txn, const sql::TableSchema& child,
                                                        bool index_unique, std::string_view index_tree,
                                                        std::span<const IndexHit> hits) {
  if (index_unique || hits.size() <= 1) return false;
  if (VIDU_TRY(txn.table_entry_count(child.name)) != hits.size()) return false;
  if (VIDU_TRY(txn.table_entry_count(index_tree)) != hits.size()) return false;
  for (const IndexHit& hit : hits) {
    VIDU_TRY(txn.entry_check());
    if (!VIDU_TRY(txn.get(child.name, hit.row_key))) return false;
  }
  VIDU_TRY(txn.clear_table(index_tree));
  VIDU_TRY(txn.clear_table(child.name));
  return true;
}

// Columns pair by position: a key (a, b) referencing (x, y), with new parent values x = 7 and y =
// 8, gives a = 7 and b = 8. Only CASCADE reads parent_new, which must then be set; RESTRICT and NO
// ACTION must not be passed.
Result<std::vector<sql::Assignment>, sql::SqlError> cascade_assignments(const sql::TableSchema& child,
                                                                        const sql::ForeignKeySchema& fk,
                                                                        FkAction action,
                                                                        const sql::TableSchema& parent,
                                                                        const Row* parent_new) {
  std::vector<sql::Assignment> out;
  for (std::size_t c = 0; c < fk.columns.size(); ++c) {
    const sql::ColumnDef& col = child.columns[fk.columns[c]];
    // Starting from NULL covers SET NULL, and SET DEFAULT on a column without a default.
    sql::Expr value = sql::make_literal(sql::Value::null());
    switch (action) {
      case FkAction::Cascade: {
        VIDU_ASSERT(parent_new != nullptr && c < fk.referred_columns.size(), "ON UPDATE CASCADE has the new row");
        const auto pc = column_named(parent, fk.referred_columns[c]);
        if (!pc) return Err{sql::SqlError::column_not_found(fk.referred_columns[c])};
        value = sql::make_literal((*parent_new)[*pc]);
        break;
      }
      case FkAction::SetNull: break;
      case FkAction::SetDefault:
        if (col.default_expr) value = *col.default_expr;
        break;
      default: VIDU_ASSERT(false, "internal error: entered unreachable code");
    }
    out.push_back(sql::Assignment{col.name, std::move(value)});
  }
  return out;
}

Result<void, sql::SqlError> restrict_precheck(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                              const sql::TableSchema& parent, const sql::ByteBuffer& stored_key,
                                              std::span<const sql::Value> old_row, const Row* new_row) {
  for (const FkChild& ch : fk_child_tables(catalog, parent.name)) {
    if (fk_action_for(*ch.fk, new_row != nullptr) != FkAction::Restrict) continue;
    // Tested before the probe, so an untouched key costs no index scan and a key with NULL is
    // never looked up.
    if (!VIDU_TRY(referenced_key_changed(parent, *ch.fk, old_row, new_row))) continue;
    const sql::TableSchema* child = catalog::find_stored_table(catalog, ch.table);
    if (!child) return Err{sql::SqlError::table_not_found(ch.table)};
    const catalog::FkColumnKey key = VIDU_TRY(catalog::resolve_fk_column_positions(parent, *ch.fk));
    const sql::IndexSchema* index = VIDU_TRY(fk_backing_index(*child, *ch.fk, key));
    const sql::ByteBuffer probe = VIDU_TRY(referenced_key_bytes(parent, *ch.fk, old_row));
    // A fresh vector for each foreign key, because enforce_foreign_key appends.
    std::vector<IndexHit> hits;
    VIDU_TRY(enforce_foreign_key(txn, *child, *index, key.collations, probe, hits));
    for (const IndexHit& hit : hits) {
      // Deleting a row that references itself also removes the reference, so it does not block:
      // row 1 pointing to 1 can go, unless row 2 points to 1 as well. An update gets no such
      // exemption, and a self-reference refuses it.
      if (!new_row && ch.table == parent.name && hit.row_key == stored_key) continue;
      return Err{referenced_by(parent.name, ch.table)};
    }
  }
  return {};
}

}  // namespace viduvurar::exec

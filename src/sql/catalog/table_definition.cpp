/*
 * Turns the parts of a table definition into a checked `TableSchema` and answers questions about
 * its indexes and collations. `new_table_schema` validates positions and derives the physical
 * layout lists; both `rebuild_table_schema` and `without_column` end in it, so a changed
 * definition gets its layout computed afresh. Logical positions index `columns`, while physical
 * positions number the non-key columns together with the holes that dropped columns leave. The
 * constructor takes no `strict` parameter, so those two functions carry the flag over by hand.
 */
#include "sql/catalog/table_definition.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/panic.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::catalog {

namespace {

using sql::SqlError;

bool contains(const std::vector<std::uint16_t>& list, std::uint16_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Reports the first bad position it meets, going through primary key, indexes and foreign keys in
// that order. The referred columns of a foreign key are not looked at here.
Result<void, SqlError> check_positions(const TableSchema& t) {
  const std::size_t n = t.columns.size();
  for (std::size_t i = 0; i < t.primary_key.size(); ++i) {
    const std::uint16_t p = t.primary_key[i];
    if (p >= n) return Err{SqlError::invalid_value(fmt::format("primary key column position {} out of range", p))};
    for (std::size_t j = 0; j < i; ++j)
      if (t.primary_key[j] == p)
        return Err{SqlError::invalid_value(fmt::format("primary key column position {} repeated", p))};
  }
  for (const IndexSchema& ix : t.indexes) {
    // An expression key part has no column and is passed over.
    for (const IndexKeyPart& part : ix.key_parts)
      if (part.column && *part.column >= n)
        return Err{SqlError::invalid_value(
            fmt::format("index '{}' key column position {} out of range", ix.name, *part.column))};
    for (std::uint16_t c : ix.ann_filter_columns)
      if (c >= n)
        return Err{SqlError::invalid_value(
            fmt::format("index '{}' ANN filter column position {} out of range", ix.name, c))};
  }
  for (const ForeignKeySchema& fk : t.foreign_keys)
    for (std::uint16_t c : fk.columns)
      if (c >= n)
        return Err{SqlError::invalid_value(fmt::format("foreign key column position {} out of range", c))};
  return {};
}

}  // namespace

Result<TableSchema, SqlError> new_table_schema(std::string name, std::vector<ColumnDef> columns,
                                               std::vector<std::uint16_t> primary_key,
                                               std::vector<IndexSchema> indexes,
                                               std::vector<sql::CheckConstraint> checks,
                                               std::vector<ForeignKeySchema> foreign_keys,
                                               std::vector<std::uint16_t> dropped_positions) {
  // The limit also keeps the casts of column indexes to u16 below exact.
  if (columns.size() >= 65536) return Err{SqlError::invalid_value("schema exceeds 65535 logical columns")};
  TableSchema t;
  t.name = std::move(name);
  t.columns = std::move(columns);
  t.primary_key = std::move(primary_key);
  t.indexes = std::move(indexes);
  t.checks = std::move(checks);
  t.foreign_keys = std::move(foreign_keys);
  t.dropped_positions = std::move(dropped_positions);
  // This has to precede the derivation: an out-of-range key position would match no column there
  // and go unnoticed.
  VIDU_TRY(check_positions(t));

  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    const bool key = contains(t.primary_key, static_cast<std::uint16_t>(i));
    // The flag is derived from the key list and overwrites whatever the caller's columns carried.
    // Their `position` fields are left as given.
    t.columns[i].primary_key = key;
    if (!key) t.non_key_columns.push_back(static_cast<std::uint16_t>(i));
  }
  const std::size_t physical = t.non_key_columns.size() + t.dropped_positions.size();
  // A count of 65536 is allowed because positions start at 0, so the highest is 65535 and still
  // fits a u16.
  if (physical > 65536) return Err{SqlError::invalid_value("schema physical column position exceeds u16")};
  for (std::size_t i = 0; i < t.dropped_positions.size(); ++i) {
    // Strict ascent rules out duplicates too, and the merge below depends on it, since it walks
    // the list once with a single cursor.
    const bool ascending = i == 0 || t.dropped_positions[i - 1] < t.dropped_positions[i];
    if (!ascending || t.dropped_positions[i] >= physical)
      return Err{SqlError::invalid_value("invalid dropped physical column positions")};
  }
  // Example: four columns with key {0} and dropped {1} give non-key columns {1, 2, 3} and four
  // physical positions. Position 1 stays a hole, so `physical_columns` becomes {1, hole, 2, 3} and
  // `physical_position_of` becomes {0, 2, 3}.
  t.physical_columns.assign(physical, TableSchema::kPhysicalHole);
  t.physical_position_of.resize(t.non_key_columns.size());
  std::size_t d = 0, k = 0;
  for (std::size_t p = 0; p < physical; ++p) {
    if (d < t.dropped_positions.size() && t.dropped_positions[d] == p) {
      ++d;
      continue;
    }
    // `k` stays in range because there are exactly as many positions outside the holes as there
    // are non-key columns.
    t.physical_columns[p] = t.non_key_columns[k];
    t.physical_position_of[k] = static_cast<std::uint16_t>(p);
    ++k;
  }
  return t;
}

TableSchema rebuild_table_schema(TableSchema s) {
  const bool strict = s.strict;
  auto made = new_table_schema(std::move(s.name), std::move(s.columns), std::move(s.primary_key),
                               std::move(s.indexes), std::move(s.checks), std::move(s.foreign_keys),
                               std::move(s.dropped_positions));
  VIDU_ASSERT(made.ok(), "unrepresentable schema column layout");
  TableSchema out = std::move(made).value();
  out.strict = strict;
  return out;
}

IndexSchema index_on_columns(std::string name, const std::vector<std::uint16_t>& positions,
                             const std::vector<sql::Collation>& collations, bool unique,
                             std::optional<std::string> predicate_sql, std::optional<sql::Expr> predicate) {
  IndexSchema ix;
  ix.name = std::move(name);
  const std::size_t n = collations.empty() ? positions.size() : std::min(positions.size(), collations.size());
  for (std::size_t i = 0; i < n; ++i) {
    IndexKeyPart part;
    part.column = positions[i];
    part.collation = collations.empty() ? sql::Collation::Binary : collations[i];
    ix.key_parts.push_back(std::move(part));
  }
  ix.unique = unique;
  ix.predicate_sql = std::move(predicate_sql);
  ix.predicate = std::move(predicate);
  return ix;
}

const IndexSchema* find_index(const TableSchema& table, std::string_view name) {
  const std::string folded = sql::ascii_lower(name);
  for (const IndexSchema& ix : table.indexes)
    if (ix.name == folded) return &ix;
  return nullptr;
}

const ColumnDef* find_column(const std::vector<ColumnDef>& columns, std::string_view name) {
  for (const ColumnDef& c : columns)
    if (sql::ascii_iequals(c.name, name)) return &c;
  return nullptr;
}

void sort_table_schemas_by_name(std::vector<TableSchema>& tables) {
  std::stable_sort(tables.begin(), tables.end(),
                   [](const TableSchema& a, const TableSchema& b) { return a.name < b.name; });
}

bool is_collated_column(const ColumnDef& c) noexcept {
  if (c.data_type.tag == sql::ValueTag::Text) return c.collation != sql::Collation::Binary;
  if (c.data_type.tag == sql::ValueTag::Interval) return c.collation == sql::Collation::IntervalLength;
  return false;
}

bool primary_key_is_collated(const TableSchema& t) noexcept {
  // A position past the column list is skipped instead of being used as an index.
  for (std::uint16_t p : t.primary_key)
    if (p < t.columns.size() && is_collated_column(t.columns[p])) return true;
  return false;
}

bool is_plain_equality_index(const IndexSchema& ix) noexcept {
  // Either form of the predicate, parsed or text, disqualifies the index; `unique` has no
  // influence on the answer.
  if (ix.kind.inverted || ix.predicate || ix.predicate_sql) return false;
  for (const IndexKeyPart& p : ix.key_parts)
    if (!p.column) return false;
  return true;
}

bool index_covers_exactly(const IndexSchema& ix, const std::vector<std::uint16_t>& positions) noexcept {
  // The plain test must come first: it guarantees that every key part has a column, which the loop
  // dereferences.
  if (!is_plain_equality_index(ix) || ix.key_parts.size() != positions.size()) return false;
  for (std::size_t i = 0; i < positions.size(); ++i)
    if (*ix.key_parts[i].column != positions[i]) return false;
  return true;
}

TableSchema without_column(const TableSchema& t, std::uint16_t column) {
  VIDU_ASSERT(!contains(t.primary_key, column), "cannot drop PK column via without_column");
  // With column 2 dropped, position 1 stays 1 and position 4 becomes 3.
  auto down = [column](std::uint16_t p) { return static_cast<std::uint16_t>(p > column ? p - 1 : p); };
  std::vector<std::uint16_t> dropped = t.dropped_positions;
  // The dropped list holds physical positions, so the logical column is translated through the
  // current layout. Remaining columns keep their physical places: dropping column 2 from the
  // layout {1, hole, 2, 3} turns dropped {1} into {1, 2}, and the former column 3, now 2, is still
  // at physical position 3.
  for (std::size_t k = 0; k < t.non_key_columns.size(); ++k)
    if (t.non_key_columns[k] == column) dropped.push_back(t.physical_position_of[k]);
  // The new hole was appended whatever its value, and `new_table_schema` rejects a list that does
  // not ascend.
  std::sort(dropped.begin(), dropped.end());

  std::vector<ColumnDef> columns;
  for (const ColumnDef& c : t.columns) {
    // The match is on the stored `position`; the survivors are then renumbered to their index in
    // the new list.
    if (c.position == column) continue;
    columns.push_back(c);
    columns.back().position = static_cast<std::uint16_t>(columns.size() - 1);
  }
  std::vector<std::uint16_t> pk;
  for (std::uint16_t p : t.primary_key) pk.push_back(down(p));
  std::vector<IndexSchema> indexes = t.indexes;
  for (IndexSchema& ix : indexes) {
    for (IndexKeyPart& part : ix.key_parts)
      if (part.column) part.column = down(*part.column);
    // A filter list just loses the dropped column, and its other entries shift down.
    std::vector<std::uint16_t> filter;
    for (std::uint16_t c : ix.ann_filter_columns)
      if (c != column) filter.push_back(down(c));
    ix.ann_filter_columns = std::move(filter);
  }
  std::vector<ForeignKeySchema> fks = t.foreign_keys;
  for (ForeignKeySchema& fk : fks)
    for (std::uint16_t& c : fk.columns) c = down(c);
  const std::string name = sql::ascii_lower(t.columns[column].name);
  std::vector<sql::CheckConstraint> checks;
  for (const sql::CheckConstraint& c : t.checks)
    if (sql::ascii_lower(c.sql).find(name) == std::string::npos) checks.push_back(c);

  auto made = new_table_schema(t.name, std::move(columns), std::move(pk), std::move(indexes), std::move(checks),
                               std::move(fks), std::move(dropped));
  VIDU_ASSERT(made.ok(), "unrepresentable schema column layout");
  TableSchema out = std::move(made).value();
  out.strict = t.strict;
  return out;
}

}  // namespace viduvurar::catalog

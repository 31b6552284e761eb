// The in-memory table definition: columns in logical order with their
// stored positions, primary key, indexes, constraints and foreign keys. The
// catalog builds it from CREATE TABLE and keeps it per table; the schema
// record writer stores it.
//
// Physical layout: primary-key columns live in the row key; every other
// column has a physical position, the index of its cell in the row record.
// Dropped columns leave holes (`dropped_positions`) so that rows written
// before the drop still decode. The three derived lists below are computed by
// the catalog's constructor (`catalog::new_table_schema`) and are valid only
// for definitions made through it (every definition the catalog holds):
//   - `non_key_columns`: the logical positions not in `primary_key`, in order;
//   - `physical_columns[p]`: the logical position stored at physical position
//     p, or kPhysicalHole for a dropped position;
//   - `physical_position_of[k]`: the physical position of non_key_columns[k].
// Every position the definition holds (primary key, key parts, foreign-key
// and ANN-filter columns) names a column of `columns`; the constructor
// refuses a definition where one does not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sql/tree/tree.hpp"

namespace viduvurar::sql {

enum class GeneratedColumnKind : std::uint8_t { None = 0, Stored = 1, Virtual = 2 };

struct ColumnDef {
  std::string name;
  DataType data_type;
  std::uint16_t position = 0;
  bool nullable = true;
  bool primary_key = false;
  std::optional<std::string> default_sql;
  std::optional<Expr> default_expr;
  std::optional<std::string> check_sql;
  std::optional<std::string> check_name;
  std::optional<Expr> check_expr;
  GeneratedColumnKind generated_kind = GeneratedColumnKind::None;
  std::optional<std::string> generated_sql;
  std::optional<Expr> generated_expr;
  Collation collation = Collation::Binary;
};

struct IndexKeyPart {
  // A column key part, or an expression key part (expr and its SQL text).
  std::optional<std::uint16_t> column;
  Collation collation = Collation::Binary;
  std::optional<Expr> expr;
  std::string sql;
};

struct IndexSchema {
  std::string name;
  std::vector<IndexKeyPart> key_parts;
  bool unique = false;
  IndexKind kind;
  std::optional<Expr> predicate;
  std::optional<std::string> predicate_sql;
  std::vector<std::uint16_t> ann_filter_columns;
};

struct CheckConstraint {
  Expr expr;
  std::string sql;
  std::optional<std::string> name;
};

struct ForeignKeySchema {
  std::optional<std::string> name;
  std::vector<std::uint16_t> columns;
  std::string foreign_table;
  std::vector<std::string> referred_columns;
  std::uint8_t on_delete = 0;  // 0 NO ACTION, 1 RESTRICT, 2 CASCADE, 3 SET NULL, 4 SET DEFAULT
  std::uint8_t on_update = 0;
  bool deferrable = false;
  bool initially_deferred = false;
};

struct TableSchema {
  std::string name;
  std::vector<ColumnDef> columns;
  std::vector<std::uint16_t> primary_key;
  std::vector<IndexSchema> indexes;
  std::vector<CheckConstraint> checks;
  std::vector<ForeignKeySchema> foreign_keys;
  std::vector<std::uint16_t> dropped_positions;  // strictly ascending
  bool strict = false;

  // Derived (see the header comment); never stored.
  static constexpr std::uint32_t kPhysicalHole = 0xFFFFFFFFu;
  std::vector<std::uint16_t> non_key_columns;
  std::vector<std::uint32_t> physical_columns;
  std::vector<std::uint16_t> physical_position_of;

  bool has_virtual_columns() const {
    for (const ColumnDef& c : columns)
      if (c.generated_kind == GeneratedColumnKind::Virtual) return true;
    return false;
  }
};

// The catalog's in-memory map from table name to definition, keyed by the
// exact name bytes.
using TableMap = std::unordered_map<std::string, TableSchema>;

// Stores a definition under a name. A definition already stored under that
// name is replaced and handed back; the existing key is kept.
inline std::optional<TableSchema> table_map_insert(TableMap& map, std::string name, TableSchema schema) {
  auto [it, inserted] = map.try_emplace(std::move(name), std::move(schema));
  if (inserted) return std::nullopt;
  // try_emplace leaves `schema` untouched when the key exists.
  std::optional<TableSchema> old = std::move(it->second);
  it->second = std::move(schema);
  return old;
}

}  // namespace viduvurar::sql

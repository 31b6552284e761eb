// ColumnScope: which position of a row a column name denotes, built once per
// row layout (a table's columns, or joined sources named "qualifier.column").
//
// Invariants: read-only once built, so any number of evaluations may read one
// scope at once. Keys are the layout's names ASCII-lowercased; names from
// expressions arrive lowercased already and compare byte for byte. A key
// produced by two columns is ambiguous for good (its position is never used).
// `full_names` holds whole names ("t.a"), `bare_names` the part after the last
// dot ("a"). A hit in `full_names` is final. While no name has a dot (a
// table's own columns) the bare names are the full names: `bare_names` stays
// empty and is read as `full_names`, and the first dotted name copies the
// full names into it before adding its own. `spans` holds, per qualifier (the
// part of a name before its first dot), the first and last position of its
// columns; a qualifier whose columns are not one run (a source named twice) is
// ambiguous and spans nothing. A qualified reference whose qualifier has a
// span must find its column inside it, never another source's column.
// A qualifier may be known with no columns at all (a source none of whose
// columns is read): its span is empty, so no bare name serves it.
//
// TriggerRows: the OLD and NEW rows of the row trigger being fired, one slot
// per thread. The trigger executor installs a copy with TriggerRowsScope,
// which puts the previous content back when it ends (nested triggers see their
// own rows); readers take a deep copy with current_trigger_rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::eval {

class ColumnScope {
 public:
  struct NameEntry {
    std::uint32_t position = 0;
    bool ambiguous = false;
  };

  ColumnScope() = default;
  // One column per call, in layout order.
  void add_column(std::string_view name, sql::Collation collation);
  void reserve(std::size_t columns);

  // A column's declared collation (Binary past the end).
  sql::Collation collation_at(std::size_t position) const noexcept {
    return position < collations_.size() ? collations_[position] : sql::Collation::Binary;
  }
  bool has_nonbinary_collation() const noexcept { return has_nonbinary_; }
  std::size_t size() const noexcept { return collations_.size(); }

  // The positions of one qualifier's columns, `first` to `last`; `empty` for a
  // qualifier known with no column in the layout.
  struct QualifierSpan {
    std::string qualifier;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    bool empty = false;
    bool ambiguous = false;
  };
  // Makes `qualifier` (lowercased) known to the layout though none of its
  // columns is in it; a no-op for a qualifier known already.
  void add_qualifier(std::string_view qualifier);

  const NameEntry* find_full(std::string_view key) const noexcept;
  const NameEntry* find_bare(std::string_view key) const noexcept;
  bool full_names_empty() const noexcept { return full_flat_.empty(); }
  // The span of a lowercased qualifier, or null for one the layout lacks.
  const QualifierSpan* find_span(std::string_view qualifier) const noexcept;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept;
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  };
  using Map = std::unordered_map<std::string, NameEntry, Hash, Eq>;
  // The entries in insertion order, searched instead of the map while the
  // scope is small: a few length checks beat hashing the name per row. The
  // map is filled only once its list holds more than `kFlatLimit` names.
  using Flat = std::vector<std::pair<std::string, NameEntry>>;
  static constexpr std::size_t kFlatLimit = 16;
  static void note(Map& map, Flat& flat, std::string_view key, std::uint32_t position);
  static const NameEntry* find_in(const Map& map, const Flat& flat, std::string_view key) noexcept;

  void note_span(std::string_view qualifier, std::uint32_t position);

  std::vector<sql::Collation> collations_;
  // One entry per qualifier in order of first appearance; a layout joins a
  // handful of sources, so a linear search beats a map.
  std::vector<QualifierSpan> spans_;
  Map full_names_;
  Map bare_names_;
  Flat full_flat_;
  Flat bare_flat_;
  bool bare_is_full_ = true;  // no name with a dot yet: bare lookups read full_names
  bool has_nonbinary_ = false;
};

ColumnScope build_column_scope(std::span<const sql::ColumnDef> columns);
// The process-wide empty scope.
const ColumnScope& empty_column_scope() noexcept;

Result<std::uint32_t, sql::SqlError> resolve_column(const ColumnScope& scope, std::string_view name);
Result<std::uint32_t, sql::SqlError> resolve_qualified_column(const ColumnScope& scope,
                                                              std::string_view qualifier,
                                                              std::string_view name);
std::string to_ascii_lowercase(std::string_view bytes);

struct TriggerRows {
  std::vector<sql::ColumnDef> old_columns;
  std::vector<sql::ColumnDef> new_columns;
  std::optional<std::vector<sql::Value>> old_row;  // absent for INSERT
  std::optional<std::vector<sql::Value>> new_row;  // absent for DELETE
};

// A deep copy of the thread's installed trigger rows, or nothing.
std::optional<TriggerRows> current_trigger_rows();
bool trigger_rows_installed() noexcept;

class TriggerRowsScope {
 public:
  explicit TriggerRowsScope(TriggerRows rows);
  ~TriggerRowsScope();
  TriggerRowsScope(const TriggerRowsScope&) = delete;
  TriggerRowsScope& operator=(const TriggerRowsScope&) = delete;

 private:
  std::optional<TriggerRows> saved_;
};

// A copy of the value at a position of a borrowed row.
sql::Value row_value_at(std::span<const sql::Value> row, std::size_t position);
// Moves the value at a position out of an owned row.
sql::Value take_row_value(std::vector<sql::Value>&& row, std::size_t position);

}  // namespace viduvurar::eval

// Single-column WHERE tests prepared for testing stored rows before they are
// decoded: `column op constant` (optionally `column ± literal op constant`)
// and `column [NOT] BETWEEN literal AND literal`.
//
// A predicate is built only when the whole filter has one of these shapes,
// the column is a stored column with the BINARY collation, and the
// constants have the column's type (after the date/time conversions of
// coerce_bound_for_column). Everything that does not depend on the row is
// computed once here: the constants, and the value the column has in rows
// stored before it was added (its DEFAULT). Building never reports an
// error: any failure gives no predicate and the caller evaluates the filter.
// NULL constants never make a predicate; the BETWEEN tests rely on that.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/schema/table_schema.hpp"

namespace viduvurar::exec {

using sql::BinOp;
using sql::Value;

struct ColumnOffset {
  Value amount;                 // the literal, as written
  BinOp arith = BinOp::Add;     // Add or Sub
  bool constant_first = false;  // constant op (column arith amount)
};

struct ColumnCompare {
  std::optional<Value> missing_default;  // record columns: the value in rows that predate the column
  Value constant;
  std::size_t key_index = 0;
  std::size_t record_position = 0;
  std::unique_ptr<ColumnOffset> offset;
  std::size_t key_count = 0;
  BinOp op = BinOp::Eq;  // mirrored when the constant was first (without an offset)
  bool on_key = false;
};

struct ColumnBetween {
  std::optional<Value> missing_default;
  Value low;
  Value high;
  std::size_t key_index = 0;
  std::size_t record_position = 0;
  std::size_t key_count = 0;
  bool on_key = false;
  bool negated = false;
};

using ScanPredicate = std::variant<std::monostate, ColumnCompare, ColumnBetween>;

// `params`: the run's parameters, which a `$N` constant is read from (a
// `$N` beyond them makes no predicate: the evaluator reports it).
std::optional<ColumnCompare> scan_predicate_bounds(const sql::Expr& filter, const sql::TableSchema& table,
                                                   std::span<const Value> params);
std::optional<ColumnBetween> scan_between_bounds(const sql::Expr& filter, const sql::TableSchema& table);
// scan_predicate_bounds, else scan_between_bounds, else none.
ScanPredicate build_scan_predicate(const sql::Expr& filter, const sql::TableSchema& table,
                                   std::span<const Value> params);

// TIME, DATE, TIMESTAMP and INTERVAL columns take INTEGER and TEXT bounds
// converted; every other pair is returned unchanged.
Result<Value, sql::SqlError> coerce_bound_for_column(Value v, sql::DataType column);
bool bound_type_compatible(sql::DataType column, const Value& v);

// The column's value in rows stored before it existed.
struct MissingDefault {
  enum class Kind : std::uint8_t { NoDefault, Unusable, Value };
  Kind kind = Kind::NoDefault;
  Value value;
};
MissingDefault missing_cell_default(const sql::ColumnDef& column, bool strict);

// The first ANN index with `metric` whose single key part is the plain
// column at `column`, or null.
const sql::IndexSchema* find_ann_index_on_column(const std::vector<sql::IndexSchema>& indexes, sql::AnnMetric metric,
                                                 std::uint16_t column);

}  // namespace viduvurar::exec

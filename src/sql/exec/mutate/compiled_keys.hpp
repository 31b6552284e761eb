// Where the compiled UPDATE and DELETE plans take their primary-key point or
// range from: shapes recognised once when the plan is compiled, values
// resolved (literal, or `$N` of the run's parameters) and converted
// to the key column's type at every execution.
//
// Only a single-column primary key that compares bytewise qualifies (no
// NOCASE/RTRIM TEXT, no INTERVAL compared by length), so that the encoded
// key of the converted value finds exactly the rows the WHERE selects.
// A value that cannot serve as a key (coerce_key_bound gives nothing) is
// no error: the caller runs the general executor instead.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/plan/access_path.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/expr.hpp"

namespace viduvurar::exec {

// A literal value or a 1-based parameter number.
struct KeyOperand {
  std::optional<sql::Value> literal;
  std::uint64_t parameter = 0;
};

struct KeyRangeBound {
  sql::BinOp op = sql::BinOp::Lt;
  KeyOperand operand;
};

// Whether `e` is a bare column reference named `lower_name`, or one
// qualified by the table's own name (`table_lower`).
bool is_column_named(const sql::Expr& e, std::string_view lower_name, std::string_view table_lower);

// The single key column of `table` when it qualifies for compiled key
// access, else nothing.
std::optional<std::uint16_t> compiled_key_column(const sql::TableSchema& table);

// WHERE is exactly `key = literal|$n` (either side).
std::optional<KeyOperand> plan_point_key(const sql::Expr* where, const sql::TableSchema& table,
                                         std::string_view table_lower);
// WHERE is an AND chain of `key <|<=|>|>= literal|$n` (mirrored when the key
// stands on the right); equality, OR or any other conjunct gives nothing.
std::optional<std::vector<KeyRangeBound>> plan_key_range(const sql::Expr* where, const sql::TableSchema& table,
                                                         std::string_view table_lower);

// Parameter n of the run's parameters `params` ("parameter count mismatch").
Result<sql::Value, sql::SqlError> parameter_value(std::uint64_t n, std::span<const sql::Value> params);
Result<sql::Value, sql::SqlError> resolve_operand(const KeyOperand& operand, std::span<const sql::Value> params);

// The converted key bounds, or nothing when one value cannot serve.
Result<std::optional<std::vector<plan::KeyBound>>, sql::SqlError> resolve_key_bounds(
    std::span<const KeyRangeBound> bounds, const sql::DataType& key_type, std::span<const sql::Value> params);

}  // namespace viduvurar::exec

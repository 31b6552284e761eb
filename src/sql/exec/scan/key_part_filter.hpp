// A row filter decided on a B-tree index entry's key bytes, before the
// entry is decoded into a row.
//
// Planned (KeyPartFilter::plan) only when the whole filter is an AND chain
// of comparisons (=, <>, <, <=, >, >=) between a plain column key part of
// the index and a constant: a literal or a `$n` of the column's own type
// (INTEGER, DATE, TIME or TIMESTAMP, the types whose keys are the integer
// form of the stored value), or a TEXT against a DATE, TIME or TIMESTAMP
// column, converted once here exactly as the comparison converts it on every
// row (coerce_value to the column's type; a text that does not convert gives
// no plan). Every key part up to the last tested one must be such a column
// (their pieces are skipped by their integer form), under BINARY.
//
// Such a comparison never fails and is NULL for a NULL cell, so the filter
// holds exactly when every test holds: `decide` answers Pass or Fail from
// the key alone. It answers Undecided (the caller builds the row and runs the
// general filter) for a key piece of another kind than its column's or
// bytes it cannot read, never guessing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sql/encoding/bytes.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/expr.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::exec {

class KeyPartFilter {
 public:
  enum class Outcome : std::uint8_t { Pass, Fail, Undecided };

  // `scope` resolves the filter's column names to the table's columns;
  // `params` are the run's parameters.
  static std::optional<KeyPartFilter> plan(const sql::TableSchema& table, const sql::IndexSchema& index,
                                           const sql::Expr& filter, const eval::ColumnScope& scope,
                                           std::span<const sql::Value> params);

  Outcome decide(ByteView key) const noexcept;

 private:
  struct Test {
    std::size_t part = 0;
    sql::BinOp op = sql::BinOp::Eq;  // stored value `op` bound
    std::int64_t bound = 0;
  };
  std::vector<Test> tests_;           // in key-part order
  std::vector<std::uint8_t> tags_;    // per key part read: the key tag of its column's values
};

}  // namespace viduvurar::exec

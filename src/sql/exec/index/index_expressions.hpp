// The expressions of a table's indexes (expression key parts, partial-index
// predicates) compiled once for the many rows one statement writes, so that
// a row's index entries are computed without looking a column name up.
//
// Each expression is compiled as a ScanFilterProgram over the table's column
// scope: column references resolved to row positions, the collation of each
// comparison taken from the expressions, INTEGER/REAL arithmetic and
// comparisons computed in place, anything else through the general evaluator
// over a copy whose columns are bound to positions. A program gives the value
// or error the general evaluator gives the stored expression on the same row
// (the same operand order, the first error wins), so a failing row fails at
// the same row with the same message. The predicate truth rule is
// catalog::condition_holds (NULL, FALSE and INTEGER 0 leave the row out).
//
// Invariants: the indexes (a table's, or the one an index build is for) and
// the scope are borrowed and outlive the object; the programs are made in
// the constructor, one per expression key part and per predicate of every
// B-tree index, in index order. An index is found by address among the
// borrowed ones; one that is not among them (another copy of the schema) is
// evaluated from its own stored expressions through the scope, as before
// compilation. The object is
// neither copied (its programs point into themselves) nor shared between
// threads (a program keeps per-node result slots).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/exec/scan/scan_filter.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::exec {

class IndexExpressions {
 public:
  IndexExpressions(const sql::TableSchema& table, const eval::ColumnScope& scope)
      : IndexExpressions(std::span<const sql::IndexSchema>(table.indexes), scope) {}
  IndexExpressions(std::span<const sql::IndexSchema> indexes, const eval::ColumnScope& scope);
  IndexExpressions(const IndexExpressions&) = delete;
  IndexExpressions& operator=(const IndexExpressions&) = delete;
  IndexExpressions(IndexExpressions&&) = default;
  IndexExpressions& operator=(IndexExpressions&&) = default;

  const eval::ColumnScope& scope() const noexcept { return *scope_; }

  // The value of expression key part `part` of `index` for a row (logical order).
  Result<sql::Value, sql::SqlError> key_part(const sql::IndexSchema& index, std::size_t part,
                                             std::span<const sql::Value> row, const CancelToken* cancel) const;
  // Whether a row belongs in the index (true without a predicate).
  Result<bool, sql::SqlError> holds(const sql::IndexSchema& index, std::span<const sql::Value> row,
                                    const CancelToken* cancel) const;

 private:
  struct Compiled {
    std::vector<std::optional<ScanFilterProgram>> parts;  // per key part; set for an expression part
    std::optional<ScanFilterProgram> predicate;
  };
  // The programs of `index`, or null when it is not one of the table's.
  const Compiled* compiled_for(const sql::IndexSchema& index) const noexcept;

  std::span<const sql::IndexSchema> indexes_;
  const eval::ColumnScope* scope_;
  std::vector<Compiled> compiled_;  // per index of `indexes_`
};

}  // namespace viduvurar::exec

// The rows of a walked subquery table grouped once per statement by the
// value of its equality with the outer row, so that each outer row reads
// only the rows its key can keep (PreparedRowWalk's hashed path).
//
// Taken (plan): a WHERE whose conjuncts (nested ANDs) are each either
//   - uncorrelated: no bound outer leaf, or
//   - a comparison (=, <>, <, >, <=, >=) of an inner side (no bound leaf)
//     with an outer side (bound leaves, literals and parameters, no column),
// at least one of the latter an equality (the first is the key), none of
// them calling a volatile function.
//
// Built (build), at the first outer row: every entry of the table is read
// in primary-key order (the runner's transaction: a write transaction's
// own rows are seen) and every uncorrelated conjunct and inner side is
// computed for it, as the row-by-row walk would for every row it reads
// (that walk evaluates every conjunct of a row, none short-circuited). A
// row whose uncorrelated conjuncts are all TRUE and whose key side is not
// NULL is kept, under the join key hash of its key value (hash_single_key_
// value, under the collation the key comparison takes). A row where one of
// them fails is kept as failing: it is a candidate of every key, so the
// walk's error is raised where the walk would read that row (before the
// row that settles the answer) and not otherwise. Declined, leaving the
// row-by-row walk, when an uncorrelated conjunct is neither BOOLEAN nor
// NULL, when an inner side is neither numeric (INTEGER, REAL), TEXT nor
// BOOLEAN, when more than kMaxFailingRows rows fail, or when the kept rows
// hold more than kJoinInputCacheLimit values. Per comparison the classes
// (numeric, TEXT, BOOLEAN) its inner side took over the rows where it did
// not fail are kept.
//
// Looked up (candidates), per outer row: each outer side is computed; the
// row takes the walk (none) when one fails or when its value's class is not
// the only class its inner side took (such a comparison could fail on a
// row this lookup skips). Otherwise a comparison cannot fail on any row
// but a failing one,
// the rows the walk would keep are among the key's candidates (a hash
// never separates two values "=" holds equal), the others fail a conjunct
// without an error, and the caller tests the whole WHERE on each candidate
// in primary-key order: the walk's answer and errors, the rows between
// candidates unread. A NULL key has no candidate but the failing rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/exec/join/key_hash.hpp"
#include "sql/exec/scan/scan_filter.hpp"
#include "sql/exec/row_set.hpp"
#include "sql/exec/select/subquery_runner.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

class HashedRowGroups {
 public:
  // None when the WHERE is not of the shape taken. The expressions are
  // borrowed from `where`, whose leaves hold each run's values.
  static std::optional<HashedRowGroups> plan(const sql::Expr& where, const eval::ColumnScope& scope);

  // Reads the table (decoded by `decoder` into rows of `scope`); false when
  // declined. Fails only when cancelled or when the storage does.
  Result<bool, sql::SqlError> build(SubqueryTxn txn, const sql::TableSchema& table, const plan::RowDecoder& decoder,
                                    const eval::ColumnScope& scope, const CancelToken* cancel);

  // The positions of the kept rows the current leaves' key may match and
  // of the failing rows, in primary-key order; none when this outer row
  // must take the walk. Valid until the next call. The outer sides
  // evaluate under the run's parameters `params`.
  std::optional<std::span<const std::uint32_t>> candidates(const eval::ColumnScope& scope,
                                                          std::span<const sql::Value> params,
                                                          const CancelToken* cancel) const;
  const Row& row(std::uint32_t at) const { return rows_[at]; }

 private:
  struct Comparison {
    const sql::Expr* inner = nullptr;
    const sql::Expr* outer = nullptr;
    std::uint8_t inner_classes = 0;  // over every row of the table
  };
  std::vector<const sql::Expr*> uncorrelated_;
  std::vector<Comparison> comparisons_;  // the key first
  sql::Collation key_collation_ = sql::Collation::Binary;
  static constexpr std::size_t kMaxFailingRows = 256;
  std::vector<Row> rows_;        // kept and failing rows, in primary-key order
  JoinBucketMap groups_;         // kept rows by key hash
  std::vector<std::uint32_t> failing_;
  mutable std::vector<std::uint32_t> merged_;  // a lookup's candidates when some rows fail
};

}  // namespace viduvurar::exec

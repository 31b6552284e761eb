// Join keys computed from the left row: the equalities of an ON condition
// that set a bare column of the right source equal to an expression over the
// left row's columns (`b.id = o.k + 1`, `coalesce(o.k, 0) = b.id`), used
// with the plain column pairs of the same condition to find each left row's
// candidates in the key index instead of testing every left x right pair.
//
// An expression side qualifies when it reads at least one left column and
// otherwise only literals and parameters, is deterministic (no subquery,
// aggregate, window call or volatile function: the classification of
// plan::is_pushdown_safe, with left columns as leaves) and holds no COLLATE;
// its right column is INTEGER, REAL or TEXT.
//
// ExpressionKeys invariants (as find_expression_keys builds them):
//   - at least one entry of `sides` is an expression;
//   - `keys.pairs[i].left == i`: the pair's value sits at position i of the
//     left row's probe row; `keys.pairs[i].right` is below the right width;
//   - `keys.collations[i]` is the collation "=" takes for that conjunct
//     (eval::comparison_collation over the combined layout);
//   - `keys.covers_condition` is false: every candidate pair is still
//     decided by the whole ON condition, so the key pairs only narrow the
//     pairs tested (the condition reads the full joined row; the output
//     rows take the join's projection after it).
//
// Skipped pairs: the keys leave pairs untested that the ON condition would
// otherwise be evaluated on, so they are taken only when no such evaluation
// could fail: every column pair joins one family (INTEGER or REAL on both
// sides, or TEXT on both), and every conjunct besides the key pairs is a
// comparison of bare columns and literals within one family.
//
// Errors: the keys of every left row are computed before joining; when one
// computation fails, or gives a value outside its right column's family
// (INTEGER or REAL against a numeric column, TEXT against a TEXT one), the
// keys are declined and the join tests every pair as before, so an error
// is raised exactly when the ON condition's own evaluation raises it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/exec/join/hash_join.hpp"
#include "sql/exec/join/join_layout.hpp"

namespace viduvurar::exec {

// Where a key pair's left value comes from: a left-row position, or an
// expression (borrowed from the ON condition) when `expr` is set.
struct LeftKeySide {
  const sql::Expr* expr = nullptr;
  std::uint32_t position = 0;
};

struct ExpressionKeys {
  JoinKeys keys;
  bool only_pairs = false;  // every conjunct of the ON condition is a key pair
  std::vector<LeftKeySide> sides;          // one per pair
  std::vector<sql::ValueTag> right_types;  // the right column's declared type, per pair
  std::optional<eval::ColumnScope> scope;  // the layout's scope; always set when found
};

// The key pairs of an ON condition when one of them has an expression side;
// none otherwise. `layout` holds the left then the right columns.
std::optional<ExpressionKeys> find_expression_keys(const sql::Expr& on, const OutputColumns& layout,
                                                   std::size_t left_width);

// Each left row's key values in pair order (its probe row); nothing when
// one computation fails or gives a value outside its right column's family.
// One countdown step per left row; `params`: the run's parameters.
Result<std::optional<std::vector<Row>>, sql::SqlError> expression_probe_rows(std::span<const Row> left,
                                                                             const ExpressionKeys& ek,
                                                                             std::span<const sql::Value> params,
                                                                             JoinCountdown& countdown);

// The join of `spec` by such keys (spec.on set, keys not covering it): the
// integer join when the condition is one key pair and every key on both sides
// is NULL or INTEGER (equal keys are then the condition's answer), else the
// hash join over probe rows. Nothing
// when declined (see Errors above); `left` is then untouched, else consumed.
// `right_map`, when given, is build_integer_key_map over `right` at its
// column (a compiled plan keeps it with its cached right rows); the integer
// join then probes it instead of building its own.
struct IntegerKeyMap {
  std::uint32_t right = 0;
  JoinBucketMap map;
};
Result<std::optional<std::vector<Row>>, sql::SqlError> join_by_expression_keys(std::vector<Row>& left,
                                                                               std::span<const Row> right,
                                                                               const JoinSpec& spec,
                                                                               JoinCountdown& countdown,
                                                                               const IntegerKeyMap* right_map = nullptr);

}  // namespace viduvurar::exec

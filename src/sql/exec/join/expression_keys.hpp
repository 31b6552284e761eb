// Join keys computed from the rows: the equalities of an ON condition that
// set a value of the right row equal to a value of the left row where at
// least one side is an expression (`b.id = o.k + 1`, `coalesce(o.k, 0) =
// b.id`, `b.code || '' = o.code`), used with the plain column pairs of the
// same condition to find each left row's candidates by hashing instead of
// testing every left x right pair.
//
// An expression side qualifies when it reads at least one column of its own
// side (the left row's, or the right row's) and otherwise only literals and
// parameters, is deterministic (no subquery, aggregate, window call or
// volatile function: the classification of plan::is_pushdown_safe, with that
// side's columns as leaves) and holds no COLLATE. A pair with a bare column
// on one side takes that column's family (INTEGER or REAL: numeric; TEXT),
// which must be one of the two; a pair computed on both sides takes the
// family its right values have (all of them one family).
//
// ExpressionKeys invariants (as find_expression_keys builds them):
//   - at least one entry of `sides` or `right_sides` is an expression;
//   - `keys.pairs[i].left == i`: the pair's value sits at position i of the
//     left row's probe row;
//   - with no right side computed (`right_sides` empty),
//     `keys.pairs[i].right` is the right column of the pair (below the right
//     width); with one (`right_sides` one entry per pair), it is i, the
//     pair's position in the right row's build row (expression_build_rows),
//     and the table is built over those rows, one per right row, in order;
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
// Errors: the keys of every row of a computed side are computed before
// joining; when one computation fails, or gives a value outside its pair's
// family (or a REAL NaN, whose "=" is not that of its bits), the keys are
// declined and the join tests every pair as before, so an error is raised
// exactly when the ON condition's own evaluation raises it, on the pair it
// belongs to. Right keys are computed only when there are left rows (with
// none, no pair is ever tested and nothing may fail).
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

// Where a key pair's value on one side comes from: a position in that
// side's row (the left row, or the right source's row), or an expression
// (borrowed from the ON condition) when `expr` is set.
struct KeySideSource {
  const sql::Expr* expr = nullptr;
  std::uint32_t position = 0;
};

// A pair's comparison family: numeric (INTEGER, REAL) or TEXT; FromValues
// when both sides are computed and the right values decide it.
enum class KeyFamily : std::uint8_t { FromValues = 0, Numeric = 1, Text = 2 };

struct ExpressionKeys {
  JoinKeys keys;
  bool only_pairs = false;  // every conjunct of the ON condition is a key pair
  std::vector<KeySideSource> sides;        // one per pair: the left side
  std::vector<KeySideSource> right_sides;  // one per pair when some right side is computed, else empty
  std::vector<KeyFamily> families;       // one per pair
  std::optional<eval::ColumnScope> scope;  // the layout's scope; always set when found
  // The scope of the right source's columns alone, which computed right
  // sides are evaluated over; set with `right_sides`.
  std::optional<eval::ColumnScope> right_scope;

  bool computed_right() const noexcept { return !right_sides.empty(); }
};

// The key pairs of an ON condition when one of them has an expression side;
// none otherwise. `layout` holds the left then the right columns.
std::optional<ExpressionKeys> find_expression_keys(const sql::Expr& on, const OutputColumns& layout,
                                                   std::size_t left_width);

// Each left row's key values in pair order (its probe row); nothing when
// one computation fails or gives a value outside its pair's family
// (`families` when given, one per pair, else the keys' own; a FromValues
// entry takes the family of its first non-NULL value). One countdown step per left row; `params`:
// the run's parameters.
Result<std::optional<std::vector<Row>>, sql::SqlError> expression_probe_rows(
    std::span<const Row> left, const ExpressionKeys& ek, std::span<const sql::Value> params,
    JoinCountdown& countdown, std::span<const KeyFamily> families = {});

// The right rows' keys when some right side is computed: each right row's
// key values in pair order (its build row), the families every pair ends
// with (a FromValues pair takes its right values' family; Text when they
// are all NULL) and the keys the table is built and probed by (the
// collation of a pair found numeric is BINARY). Nothing when a computation
// fails, gives a value outside its pair's family or a NaN, or the right
// values of a FromValues pair are of both families. One countdown step per
// right row.
struct BuildKeys {
  std::vector<Row> rows;
  std::vector<KeyFamily> families;
  JoinKeys keys;
};
Result<std::optional<BuildKeys>, sql::SqlError> expression_build_rows(std::span<const Row> right,
                                                                      const ExpressionKeys& ek,
                                                                      std::span<const sql::Value> params,
                                                                      JoinCountdown& countdown);

// The join of `spec` by such keys (spec.on set, keys not covering it): the
// integer join when the condition is one key pair and every key on both sides
// is NULL or INTEGER (equal keys are then the condition's answer), else the
// hash join over probe rows (and, with computed right sides, over a table
// built from the build rows). Nothing
// when declined (see Errors above); `left` is then untouched, else consumed.
// `right_map`, when given, is build_integer_key_map over `right` at its
// column (a compiled plan keeps it with its cached right rows); the integer
// join then probes it instead of building its own (never with computed
// right sides, which have no such column).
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

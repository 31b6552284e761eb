// The access path of a WHERE run many times with new values in its
// BoundColumn leaves (a correlated subquery bound row by row), chosen once
// per kind of value and then only re-bound to each run's values.
//
// Which path plan_access_path chooses depends on the leaves' values only
// through the key bounds they offer, and those depend only on the value's
// type (and, for an INTEGER bounding a REAL key, on whether it is zero; for
// a TEXT or BLOB one, on the collation it carries: a leaf's own, which
// decides the comparison when it stands on the left, so it bounds the key
// only when that collation is the key column's, compared_value) when every
// leaf the planner reads stands alone as one side of a comparison with a
// column (`col op leaf`): a leaf inside an expression on that side is
// evaluated there, and may fail or change type with its value.
// Such a side is taken when the planner computes it as a whole
// (constant_value: a call, cast, operation, CASE or COALESCE over leaves,
// parameters and literals, naming no column): each run computes it once
// and it then stands as a leaf holding its value, valued as the planner
// values it (compared_value, under the collation of the column it is
// compared with; an error, or a value the planner would not take, such as
// a TEXT cast from a leaf whose collation is not the key's, plans the run
// in full, as without this). A WHERE
// with any other such leaf, with a leaf in a BETWEEN, or holding a subquery
// is not taken (prepare gives none). REAL, ARRAY and VECTOR leaf values
// convert to bounds by value (an integral REAL bounds an INTEGER key, a NaN
// nothing): a run holding one is planned in full.
//
// The signature of a run is each leaf's (and computed side's) type, for an
// INTEGER whether it is zero, and each leaf's collation (a NULL is a type of
// its own). For a signature first met, plan_access_path chooses the path
// from the current values, exactly as a run without this would; the path is
// kept under that signature when it is a full scan or a secondary-index
// path over plain columns (runs with a signature whose path is of another
// kind, or past the first eight signatures, are planned in full). A
// later run with the same signature takes the kept path with each
// equality and bound that a leaf made converted again from the leaf's
// value (index_key_bound) and the equality prefix encoded again: the path
// planning the same values in full would give. A conversion that gives no
// bound, or another operator than the kept one, hands the run back to full
// planning.
//
// Whether a kept index path answers the whole WHERE as one range
// (range_covers_where) reads the candidates' columns, operators and value
// types only, so it is decided once when the path is kept.
//
// The conjuncts a path answers exactly (expressed): an equality `column =
// leaf` that made one of the kept path's prefix values, on an INTEGER or
// BOOLEAN key column (whose key order is value order and whose prefix
// match is an equality) with a leaf of that same type, whose value went
// into the prefix unchanged. Every row the path hands over holds that
// equality, so its test may be left out; a conversion of any kind (a
// REAL key, a collation, a value of another type, NULL) keeps the test.
//
// The leaves are borrowed from the WHERE, which must outlive the object
// and keep its shape; only the leaves' values change between runs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sql/plan/access_path.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::plan {

class RebindablePath {
 public:
  // None when the WHERE's leaves could decide more than their own bounds,
  // or it has no leaf.
  static std::optional<RebindablePath> prepare(const sql::TableSchema& table, const sql::Expr& where);

  // The path for the leaves' current values and the run's `params`, valid
  // until the next call; null when they call for full planning.
  const AccessPath* rebind(std::span<const Value> params);
  // The conjuncts of the WHERE that the path the last rebind gave answers
  // exactly for the current values (see above); empty after a null one.
  const std::vector<const sql::Expr*>& expressed() const noexcept { return expressed_; }
  // Whether the path the last rebind gave is an index range that answers
  // the whole WHERE for the current values (candidates_cover_index_range):
  // decided when the path was planned, and kept for every run of its
  // signature, which fixes the values' types; false after a null one.
  bool range_covers_where() const noexcept { return covers_; }

 private:
  // A bound of the kept path made from a leaf: converted from its value to
  // the key column's type under the key part's collation with the
  // candidate's operator.
  struct Slot {
    const sql::Value* leaf = nullptr;
    const sql::ColumnDef* column = nullptr;
    sql::Collation collation = sql::Collation::Binary;
    BinOp op = BinOp::Eq;  // the candidate's (column op value)
    BinOp converted = BinOp::Eq;  // the kept bound's
    bool equality = true;
    std::size_t at = 0;  // in `equalities`, or in the path's bounds
    // An equality whose conjunct the path answers while the leaf's value
    // enters the prefix unchanged; null for every other slot.
    const sql::Expr* conjunct = nullptr;
  };
  struct Kept {
    std::vector<std::uint16_t> signature;
    bool planned_each_run = false;  // a path of another kind: no path kept
    AccessPath path;
    std::vector<Value> equalities;  // an index path's prefix values
    std::vector<Slot> slots;
    bool covers_range = false;  // range_covers_where for this path
  };

  // This run's signature into `out` (the computed sides' values computed
  // on the way); false when the run is planned in full.
  bool signature(std::vector<std::uint16_t>& out, std::span<const Value> params);
  const sql::Value* candidate_leaf(const sql::Expr& conjunct) const;
  // The path planned for the current values, and how it is re-bound.
  Kept plan_kept(std::vector<std::uint16_t> signature, std::span<const Value> params) const;
  // The path of `kept` with `expressed_` set for the current values.
  const AccessPath* give(const Kept& kept);

  // A computed side, with where it stands and the collation of the column
  // it is compared with (compared_value's arguments).
  struct Computed {
    const sql::Expr* side = nullptr;
    bool side_left = false;
    sql::Collation column_collation = sql::Collation::Binary;
  };

  const sql::TableSchema* table_ = nullptr;
  const sql::Expr* where_ = nullptr;
  std::vector<const sql::ex::BoundColumn*> leaves_;  // in walk order
  // The computed sides (see above), and their values of the current run
  // (sized once: slots point at them).
  std::vector<Computed> computed_;
  std::vector<Value> computed_values_;
  std::vector<std::uint16_t> signature_;  // of the current run (kept: no allocation per run)
  std::vector<Kept> kept_;  // at most kMostKept signatures
  std::vector<const sql::Expr*> expressed_;  // of the last rebind
  bool covers_ = false;  // of the last rebind
  static constexpr std::size_t kMostKept = 8;
};

}  // namespace viduvurar::plan

// How one stored table's rows are read for a WHERE clause: the access path
// the planner chooses, and the key bounds it carries.
//
// Invariants of a path made by plan_access_path:
//   - every key value and bound value has already been converted to its key
//     column's type (coerce_key_bound) and, for a collated index key, been
//     collation-normalised, so scans compare and encode them as they stand;
//   - PrimaryKeyLookup holds one value per primary-key column, in key order;
//   - PrimaryKeyPrefix holds at least one and fewer than all key values, and
//     `prefix` is their key encodings concatenated;
//   - PrimaryKeyRange bounds apply to the first primary-key column; a walk
//     of the range goes over range_key_spans({}, bounds) (key_bound.hpp);
//   - an IndexScan's `prefix` encodes its `equality_columns` leading values
//     and its bounds apply to the key column after them;
//   - an InvertedScan is made only for callers that can run one
//     (allow_inverted) and answers the whole WHERE;
//   - KeyProbes are made only for callers that ask for them
//     (PathOptions::key_probes); their keys are distinct and ascending.
// Only a path whose `exact` flag is set expresses every conjunct of the
// WHERE; any other path still needs the filter applied to its rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sql/encoding/bytes.hpp"
#include "sql/tree/statement.hpp"
#include "sql/tree/tree.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::plan {

using sql::BinOp;
using sql::ByteBuffer;
using sql::Value;

// A bound on a key column: a key value k satisfies it when k `op` value
// holds in the value order (op is Eq, Lt, Gt, LtEq or GtEq).
struct KeyBound {
  BinOp op = BinOp::Eq;
  Value value;
};

// What one conjunct offers as a key bound, oriented column `op` value.
struct KeyCandidate {
  Value value;
  std::uint16_t column = 0;
  BinOp op = BinOp::Eq;
};

struct FullScan {};

struct PrimaryKeyLookup {
  std::vector<Value> key_values;
  bool exact = false;
};

struct PrimaryKeyPrefix {
  ByteBuffer prefix;
  std::vector<Value> prefix_values;
};

struct PrimaryKeyRange {
  std::vector<KeyBound> bounds;
  std::size_t key_columns = 1;
  bool exact = false;
};

// Where a walk of an index path visits the entries whose key part after
// the equality prefix is NULL: nowhere (the bounds leave them out, or there
// are no bounds and they lie first in key order), or in a span of their own
// before or after the range (a REAL column walked in value order).
enum class NullKeys : std::uint8_t { InKeyOrder, First, Last };

struct IndexScan {
  std::string index_name;
  std::string tree_name;
  ByteBuffer prefix;
  std::vector<KeyBound> bounds;
  std::vector<std::uint16_t> key_columns;  // empty for an expression-index path
  std::size_t equality_columns = 0;
  bool unique = false;
  // Every conjunct of the WHERE is one of the path's equalities or bounds,
  // on key columns under BINARY of a type whose key order is the value's
  // (INTEGER, REAL, TEXT, BLOB, BOOLEAN; an equality only on INTEGER, REAL
  // or BOOLEAN, whose key prefix matches that value alone): the entries
  // inside the range are exactly the rows the WHERE keeps (a NULL key part
  // is outside every bound, the NaN keys a REAL range holds are walked in
  // their spans).
  bool exact = false;
  // Set only by a walk in the ORDER BY's value order of a REAL key column
  // (widen_real_order_walk, plan_backward_walk): its bounds are then
  // >= -infinity and <= +infinity, so the walk meets the numbers and the
  // NaNs in the ORDER BY's direction, and the NULLs where this says (First:
  // before every other row the walk hands over, Last: after them).
  NullKeys null_keys = NullKeys::InKeyOrder;
};

// A lookup in an inverted (full-text or GIN) index for a WHERE that is one
// `column @@ query` or `column @> value` (inverted_path.hpp). Every row
// matching `filter` holds every lookup key; when `needs_recheck` is clear the
// rows holding all keys are exactly the matching rows.
struct InvertedScan {
  sql::Expr filter;                   // a copy of the whole WHERE
  std::string tree_name;              // "__idx_{table}_{index}"
  std::vector<ByteBuffer> lookup_keys;  // distinct, ascending bytes, never empty
  sql::InvertedKind::Kind kind = sql::InvertedKind::Kind::Fts;
  std::uint8_t setting = 0;           // GIN operator class or full-text configuration
  std::uint16_t column = 0;           // the indexed column
  bool needs_recheck = true;
};

// Probes for an IN list of constants on one key column (key_probes.hpp):
// the primary key, or a plain-column B-tree index, whose leading key columns
// are fixed by equalities and whose next one takes each value of the list.
// `keys` are the probes' key prefixes (the equality values, then one list
// value, key-encoded), ascending and distinct; a NULL member of the list is
// left out (it matches no row). A walk hands the rows over in primary-key
// order, each once. The path never expresses the WHERE: its rows are still
// tested against it.
struct KeyProbes {
  std::vector<ByteBuffer> keys;
  std::vector<Value> equality_values;  // the fixed leading key values (EXPLAIN)
  std::vector<Value> list_values;      // the value of each probe, aligned with `keys`
  std::uint16_t column = 0;            // the key column the list gives values to
  // The index probed (its name, tree, key columns, uniqueness; its
  // equality_columns count the list's column too); none: the primary key.
  std::optional<IndexScan> index;
  // Primary-key probes that name every key column: each is one point read.
  bool whole_key = false;
};

using AccessPath =
    std::variant<FullScan, PrimaryKeyLookup, PrimaryKeyPrefix, PrimaryKeyRange, IndexScan, InvertedScan, KeyProbes>;

// Whether the path's range alone decides the WHERE (an exact primary-key
// range or index path): its rows need no filter.
bool path_expresses_where(const AccessPath& path) noexcept;

inline bool is_lower_bound(BinOp op) noexcept { return op == BinOp::Gt || op == BinOp::GtEq; }
inline bool is_upper_bound(BinOp op) noexcept { return op == BinOp::Lt || op == BinOp::LtEq; }
inline bool is_range_op(BinOp op) noexcept { return is_lower_bound(op) || is_upper_bound(op); }

// The operator seen from the other side: Lt <-> Gt, LtEq <-> GtEq; others stay.
BinOp mirror_comparison(BinOp op) noexcept;

// The largest key encoding of `prefix` + each lower bound's value (bytewise,
// a proper prefix below the longer string; a later equal key wins), or
// nothing when no bound is a lower bound.
std::optional<ByteBuffer> largest_lower_bound_key(const ByteBuffer& prefix, const std::vector<KeyBound>& bounds);

}  // namespace viduvurar::plan

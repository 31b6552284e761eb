// Converting a constant to the type of the key column it bounds, so that it
// can be encoded into a seek key and compared with stored keys.
//
// The conversion is exact: a bound either describes the same set of keys as
// the comparison it came from, or there is no bound (the caller then does not
// use the conjunct for the path). INTEGER keys take REAL bounds rounded the
// way that keeps the set (x > 2.5 becomes x >= 3); REAL keys take zero bounds
// with the sign that admits both zeros, because -0.0 and +0.0 are equal values
// but different keys. VECTOR keys take only equality: their bytes do not sort
// like the values.
//
// A REAL NaN equals every number in the value order: it passes every <= and
// >= and fails every < and >, while its keys lie outside every finite range
// (a NaN with the sign bit clear sorts above +infinity, one with it set below
// -infinity). REAL bounds that are all <= or >= therefore hold the column's
// NaN keys besides their finite range: a walk of such a range also visits
// the NaN keys below -infinity before the range and those above +infinity
// after it, one seek each (range_key_spans), so it still meets the keys in
// key order. A REAL bound only ever bounds a REAL key column
// (coerce_key_bound), so the bounds themselves tell a REAL range.
#pragma once

#include <optional>
#include <vector>

#include "sql/plan/access_path.hpp"

namespace viduvurar::plan {

// The bound (op, value) on a column of type `column`, converted; nothing when
// the value cannot bound such a column exactly. A TEXT value bounding a TIME,
// DATE or TIMESTAMP column is converted as a comparison with such a column
// converts it (coerce_value); one that does not convert bounds nothing.
std::optional<KeyBound> coerce_key_bound(sql::DataType column, BinOp op, const Value& value);

// Whether `bounds` (converted, on one key column) hold that column's NaN
// keys besides their range: REAL bounds, every one <= or >=.
bool bounds_hold_nan_keys(const std::vector<KeyBound>& bounds) noexcept;

// Where a walk over the keys after `prefix` inside `bounds` starts: the
// largest lower bound's key; without one, `prefix`, followed for REAL bounds
// by the key of -infinity (the NULLs and the NaNs below it fail every
// comparison or are visited in a span of their own).
ByteBuffer range_start_key(const ByteBuffer& prefix, const std::vector<KeyBound>& bounds);

// One stretch of keys of a range walk: where its cursor seeks, and whether it
// holds NaN keys (its keys are inside while they begin with the equality
// prefix and the next key part is a NaN on the span's side of the numbers;
// the first other key ends it) or is the range itself (the bounds decide).
// The span below -infinity holds the NaNs with the sign bit set, the one
// above +infinity those with it clear: where the prefix holds no number,
// the first key the span below meets is a NaN above +infinity, which is the
// other span's.
struct KeySpan {
  ByteBuffer seek;
  bool nan_keys = false;
  bool above_infinity = false;  // a span of NaN keys: those above +infinity
  bool null_keys = false;       // the keys whose next part is NULL (seek: the prefix)
  // A span walked backwards (descending_key_spans) starts at the last key
  // below this one; none: at the last key of the tree. `seek` still begins
  // with the equality prefix, which the span's verdicts read from it.
  std::optional<ByteBuffer> below;
};

// The spans of a walk over the keys after `prefix` inside `bounds`, in key
// order: the range from range_start_key; when the bounds hold NaN keys, the
// NaNs below -infinity before it and those above +infinity after it.
// `prefix_size` is the length of the equality prefix every key of the walk
// begins with.
struct KeySpans {
  std::vector<KeySpan> spans;
  std::size_t prefix_size = 0;
};
KeySpans range_key_spans(const ByteBuffer& prefix, const std::vector<KeyBound>& bounds);

// The spans of range_key_spans in the ascending value order of the key
// column (as a stable ORDER BY of the rows read in key order puts them): the
// range first, then the NaN keys below -infinity and those above +infinity.
// Every NaN sorts after the numbers and the NaNs are equal values, so among
// themselves they keep key order.
KeySpans value_order_key_spans(const ByteBuffer& prefix, const std::vector<KeyBound>& bounds);

// The spans an index path's walk goes over, in the ascending value order of
// its key column after the prefix: value_order_key_spans, and the span of
// NULL keys first or last when the path asks for one (IndexScan::null_keys).
KeySpans index_walk_spans(const IndexScan& path);

// The spans of the same walk in descending value order, each walked
// backwards from its `below` key: the NaNs above +infinity, those below
// -infinity (every NaN sorts above the numbers), then the range, and the
// span of NULL keys first or last as `nulls` puts them (InKeyOrder: none).
// Backwards, equal values come last key first; a reader that turns each
// group of equal values around meets them as the ascending spans do.
KeySpans descending_key_spans(const ByteBuffer& prefix, const std::vector<KeyBound>& bounds, NullKeys nulls);

// An index path's spans in descending value order: descending_key_spans
// with its NULL keys where IndexScan::null_keys puts them.
KeySpans index_walk_back_spans(const IndexScan& path);

// The smallest key above every key that begins with `key`; none when `key`
// is empty or all 0xFF bytes.
std::optional<ByteBuffer> key_successor(ByteBuffer key);

// Where a backward walk over the keys after `prefix` inside `bounds` starts:
// below the smallest upper bound (for <=, below every key whose part is
// that value, whatever follows it), else below every key that begins with
// `prefix`. None: from the last key of the tree.
std::optional<ByteBuffer> backward_start_key(const ByteBuffer& prefix, const std::vector<KeyBound>& bounds);

// Bounds of >= -infinity and <= +infinity: every REAL number, and, walked
// over their spans, every NaN key.
std::vector<KeyBound> every_real_bounds();

// One span from `seek`, with no range and no NaN keys of its own: a walk of
// an equality prefix.
KeySpans single_key_span(const ByteBuffer& seek);

}  // namespace viduvurar::plan

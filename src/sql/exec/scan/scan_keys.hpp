// Tests on stored bytes that decide, before a row is decoded, whether an
// entry belongs to a scan's result: the seek key of an index range, the
// range verdict of the key component after an equality prefix, the primary
// key an index entry carries, and the row tests of a ScanPredicate.
//
// Constants are used as they stand: no collation (TEXT compares byte by
// byte) and no conversion. A stored record cell is read as one borrowed
// ValueRef and compared in place; only numbers, ARRAY and VECTOR cells, cells
// under an offset and key components become Values. Comparisons never fail:
// values that do not compare make a test false. Errors come only from
// decoding stored bytes and from the offset arithmetic.
#pragma once

#include <algorithm>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/error.hpp"
#include "sql/exec/scan/scan_predicate.hpp"
#include "sql/plan/access_path.hpp"
#include "sql/plan/key_bound.hpp"
#include "storage/buffer/cursor.hpp"

namespace viduvurar::exec {

using sql::ByteBuffer;
using RangeCondition = plan::KeyBound;

enum class KeyRangeVerdict : std::uint8_t { Inside = 0, Skip = 1, Stop = 2 };
enum class CellOrder : std::uint8_t { Less, Equal, Greater, Unordered };

// Whether a stored key begins with `prefix` (the table's or index's key
// prefix, an equality prefix): a prefix walk stops at the first key that
// does not.
inline bool key_has_prefix(ByteView key, ByteView prefix) noexcept {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// The filter truth rule: NULL, BOOLEAN false and INTEGER 0 fail; every other value passes.
bool filter_passes(const Value& v) noexcept;

// prefix + the largest lower bound's key encoding, or nothing without a lower bound.
std::optional<ByteBuffer> encode_bound_key(const ByteBuffer& prefix, const std::vector<RangeCondition>& conditions);

// The verdict of a range walk over one key value: the first failing
// condition decides (a failed Lt/LtEq is Stop, a failed Gt/GtEq is Skip);
// Inside when every condition holds. Other operators are ignored. Under any
// condition a NULL is Skip (it fails every bound, and NULL keys sort below
// every value), and a REAL NaN is outside the range, whatever the bound says: one
// with the sign bit set is Skip (its key sorts below -infinity), one with it
// clear is Stop (above +infinity, where nothing but NaNs follows). A range
// whose bounds hold the NaNs (every bound <= or >=) finds them in spans of
// their own (plan::range_key_spans). check_key_range follows the same rule.
KeyRangeVerdict first_failing_bound(const Value& v, const std::vector<RangeCondition>& conditions) noexcept;

// The verdict for the key component after `prefix_columns` components.
Result<KeyRangeVerdict, sql::SqlError> check_key_range(ByteView key, std::size_t prefix_columns,
                                                       const std::vector<RangeCondition>& conditions,
                                                       std::size_t index_columns);

// The verdict on a table key in a primary-key range walk: that of its first
// component (read in place for a one-column INTEGER key) under `bounds`.
Result<KeyRangeVerdict, sql::SqlError> primary_key_range_verdict(ByteView key, std::size_t key_columns,
                                                                 const std::vector<RangeCondition>& bounds);

// The verdict on an entry key in a walk of an index path: Stop outside the
// equality prefix, else check_key_range.
Result<KeyRangeVerdict, sql::SqlError> index_range_verdict(const plan::IndexScan& path, std::size_t index_columns,
                                                           ByteView key);

// The verdict on a key in a span of NaN keys (plan::KeySpan): Inside while
// the key begins with the span's `prefix_size`-byte equality prefix and its
// next part is a REAL NaN on the span's side of the numbers, else Stop.
KeyRangeVerdict nan_span_verdict(const plan::KeySpan& span, std::size_t prefix_size, ByteView key) noexcept;

// The verdict on a key in a span of NULL keys: Inside while the key begins
// with the `prefix_size`-byte equality prefix of the span's seek and its
// next part is NULL, else Stop.
KeyRangeVerdict null_span_verdict(const plan::KeySpan& span, std::size_t prefix_size, ByteView key) noexcept;

// The verdict on `key` in `span` of `spans`: nan_span_verdict in a span of
// NaN keys, null_span_verdict in one of NULL keys, else the range's own,
// `in_range(key)`.
template <class InRange>
auto span_verdict(const plan::KeySpans& spans, const plan::KeySpan& span, ByteView key, InRange&& in_range)
    -> decltype(in_range(key)) {
  if (span.nan_keys) return nan_span_verdict(span, spans.prefix_size, key);
  if (span.null_keys) return null_span_verdict(span, spans.prefix_size, key);
  return in_range(key);
}

// The body of walk_key_spans and walk_key_spans_back: `walk_span(span,
// step)` runs the cursor walk of one span.
template <class E, class WalkSpan, class InRange, class Visit>
Result<void, E> walk_spans_from(const plan::KeySpans& spans, WalkSpan&& walk_span, InRange&& in_range,
                                Visit&& visit) {
  bool ended = false;
  for (const plan::KeySpan& span : spans.spans) {
    VIDU_TRY(walk_span(span, [&](ByteView key, ByteView value) -> Result<storage::ScanStep, E> {
      const KeyRangeVerdict v = VIDU_TRY(span_verdict(spans, span, key, in_range));
      if (v == KeyRangeVerdict::Stop) return storage::ScanStep::Stop;
      if (v == KeyRangeVerdict::Skip) return storage::ScanStep::Continue;
      const storage::ScanStep step = VIDU_TRY(visit(key, value));
      ended = step == storage::ScanStep::Stop;
      return step;
    }));
    if (ended) break;
  }
  return {};
}

// A walk over every span of a range, in order (see plan::range_key_spans):
// `walk(seek, step)` runs one cursor walk from `seek`, asking
// `step(key, value)` for a Result<storage::ScanStep, E> per entry. In the
// range span `in_range(key)` (a Result<KeyRangeVerdict, E>) decides, in a
// NaN span nan_span_verdict: Stop ends the span, Skip passes the key over,
// and each key inside goes to `visit(key, value)`, whose Stop ends the whole
// walk. Errors end it and are returned.
template <class E, class Walk, class InRange, class Visit>
Result<void, E> walk_key_spans(const plan::KeySpans& spans, Walk&& walk, InRange&& in_range, Visit&& visit) {
  return walk_spans_from<E>(
      spans, [&](const plan::KeySpan& span, auto&& step) { return walk(ByteView(span.seek), step); }, in_range,
      visit);
}

// The same over spans walked backwards (plan::descending_key_spans):
// `walk(start, step)` runs one backward cursor walk from `start`, each span
// from below its `below` key (none: from the tree's last key). `in_range`
// gives the verdict of a backward walk for a key of the range span (Skip
// above it, Stop below it).
template <class E, class Walk, class InRange, class Visit>
Result<void, E> walk_key_spans_back(const plan::KeySpans& spans, Walk&& walk, InRange&& in_range, Visit&& visit) {
  return walk_spans_from<E>(
      spans,
      [&](const plan::KeySpan& span, auto&& step) {
        return walk(span.below ? storage::BackwardStart::below(*span.below) : storage::BackwardStart::at_end(),
                    step);
      },
      in_range, visit);
}

// The table key of the row an index entry points at: the entry value when the
// index keeps it there, else the key components after the index's own.
Result<ByteBuffer, sql::SqlError> index_entry_primary_key(ByteView key, ByteView value, bool pk_in_value,
                                                          std::size_t index_columns, std::size_t pk_columns);
// The same key appended to `out`.
Result<void, sql::SqlError> append_index_entry_primary_key(ByteView key, ByteView value, bool pk_in_value,
                                                           std::size_t index_columns, std::size_t pk_columns,
                                                           ByteBuffer& out);

Result<bool, sql::SqlError> compare_scan_keys(const ColumnCompare& test, ByteView key, ByteView record);
Result<bool, sql::SqlError> compare_scan_range(const ColumnBetween& test, ByteView key, ByteView record);
Result<bool, sql::SqlError> test_value_with_offset(const Value& value, const ColumnCompare& test);
bool compare_value_with_constant(const Value& value, BinOp op, const Value& constant);
Result<bool, sql::SqlError> compare_cell_with_constant(const sql::ValueRef& cell, BinOp op, const Value& constant);
Result<bool, sql::SqlError> cell_equals_value(const sql::ValueRef& cell, const Value& value);
Result<CellOrder, sql::SqlError> cell_order_against_value(const sql::ValueRef& cell, const Value& value);

}  // namespace viduvurar::exec

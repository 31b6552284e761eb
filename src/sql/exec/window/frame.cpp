/*
 * Turns a resolved frame into the range of positions a window function reads for one row.
 * compute_peer_groups builds the peer list of a partition whose rows are already in window order,
 * and frame_bounds answers each position from that list or, for ROWS, by arithmetic alone.
 * ValueMatrix is sized here too, with its overflow check.
 */
#include "sql/exec/window/frame.hpp"

#include <algorithm>

#include "sql/types/compare.hpp"

namespace viduvurar::exec {

Result<void, SqlError> ValueMatrix::reset(std::size_t rows, std::size_t w) {
  // The size is checked before anything changes, so a refused reset leaves the matrix as it was.
  // The row count is kept apart from the cells because a matrix of width 0 has none.
  std::size_t total = 0;
  if (__builtin_mul_overflow(rows, w, &total) || total > cells.max_size())
    return Err{SqlError::invalid_value("window temporary size overflow")};
  cells.assign(total, Value::null());
  width = w;
  row_count_ = rows;
  return {};
}

bool frame_is_whole_partition(const ResolvedFrame& frame) noexcept {
  if (const auto* r = std::get_if<RowsFrame>(&frame)) return !r->start && !r->end;
  if (const auto* g = std::get_if<RangeFrame>(&frame)) return g->start_unbounded && g->end_unbounded;
  return false;
}

// ROWS counts positions and needs no peers. When this is true, frame_bounds asserts that the peer
// list covers the position.
bool frame_needs_peers(const ResolvedFrame& frame) noexcept {
  const auto* g = std::get_if<RangeFrame>(&frame);
  return g && !(g->start_unbounded && g->end_unbounded);
}

namespace {

std::size_t clamp_position(__int128 v, std::size_t n) noexcept {
  if (v < 0) return 0;
  if (v >= static_cast<__int128>(n)) return n;
  return static_cast<std::size_t>(v);
}

}  // namespace

FrameRange frame_bounds(const ResolvedFrame& frame, std::size_t p, std::size_t n, std::span<const PeerGroup> peers) {
  if (n == 0) return {0, 0};
  std::size_t start = 0, end = n;
  if (const auto* r = std::get_if<RowsFrame>(&frame)) {
    // With n = 5, ROWS 2 PRECEDING to CURRENT ROW at p = 1 gives start -1, clamped to 0, and end 1
    // + 0 + 1 = 2; the added 1 makes the end exclusive.
    const __int128 pos = static_cast<__int128>(p);
    if (r->start) start = clamp_position(pos + *r->start, n);
    if (r->end) end = clamp_position(pos + *r->end + 1, n);
  } else if (const auto* g = std::get_if<RangeFrame>(&frame)) {
    if (!g->start_unbounded || !g->end_unbounded) VIDU_ASSERT(p < peers.size(), "window row index out of bounds");
    if (!g->start_unbounded) start = peers[p].first;
    if (!g->end_unbounded) end = peers[p].last + 1;
  } else {
    ::viduvurar::panic("internal error: entered unreachable code: this function does not consume its frame");
  }
  // ROWS 1 PRECEDING to 3 PRECEDING at p = 4 gives start 3 and end 2; the maximum turns that into
  // the empty range {3, 3}.
  return {start, std::max(start, end)};
}

bool order_keys_equal(std::span<const Value> a, std::span<const Value> b,
                      std::span<const Collation> collations) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Value& x = a[i];
    const Value& y = b[i];
    std::weak_ordering c = std::weak_ordering::equivalent;
    if (x.is(sql::ValueTag::Text) && y.is(sql::ValueTag::Text))
      c = sql::compare_collated_text(i < collations.size() ? collations[i] : Collation::Binary,
                                     x.bytes_unchecked(), y.bytes_unchecked());
    else
      c = sql::compare_values_total(x, y);
    if (c != 0) return false;
  }
  return true;
}

Result<std::vector<PeerGroup>, SqlError> compute_peer_groups(std::span<const RowIndex> rows,
                                                             std::span<const std::vector<Value>> key_rows,
                                                             std::size_t first_order_key,
                                                             std::span<const Collation> order_collations,
                                                             const CancelToken* token) {
  const std::size_t n = rows.size();
  std::vector<PeerGroup> peers(n);
  if (n == 0) return peers;
  auto order_keys = [&](std::size_t p) {
    const RowIndex row = rows[p];
    VIDU_ASSERT(row < key_rows.size(), "window row index out of bounds");
    return key_slice(key_rows, row, first_order_key, key_rows[row].size() - std::min(first_order_key, key_rows[row].size()));
  };
  std::size_t first = 0;
  auto close_group = [&](std::size_t end) {
    for (std::size_t q = first; q < end; ++q) peers[q] = {first, end - 1};
    first = end;
  };
  // Only neighbours are compared, so equal keys must already stand together. Keys 10, 10, 20 close
  // a group at e = 2, giving {0, 1} to both rows, and the call after the loop closes the last
  // group as {2, 2}.
  for (std::size_t e = 1; e < n; ++e) {
    VIDU_TRY(window_poll(e, token));
    if (!order_keys_equal(order_keys(e - 1), order_keys(e), order_collations)) close_group(e);
  }
  close_group(n);
  return peers;
}

}  // namespace viduvurar::exec

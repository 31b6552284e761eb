// Window frames over one partition: the resolved frame of a call, the peer
// groups of a partition, and the half-open range of positions that make up
// the frame of one row.
//
// Positions index a partition's slice of the window order (0 = the first row
// in window order); row indexes index the input rows. Frames are ROWS with
// constant offsets or RANGE bounded by UNBOUNDED or CURRENT ROW; a function
// that ignores its frame carries NotUsed and never asks for bounds.
//
// Invariants:
//   - frame_bounds returns 0 <= start <= end <= n, computed in 128-bit
//     arithmetic so that position + offset never overflows.
//   - Peer groups cover the partition: positions p of one group share
//     (first, last), first <= p <= last.
//   - Key comparisons (peers, partitions, ranks) use the total value order
//     (NaN equal only to NaN, exact INTEGER/REAL), TEXT pairs under the
//     key's collation; two NULLs are equal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/panic.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::exec {

using sql::Collation;
using sql::SqlError;
using sql::Value;
using RowIndex = std::uint64_t;

inline constexpr std::size_t kWindowPoll = 256;

inline Result<void, SqlError> window_poll(std::size_t i, const CancelToken* token) {
  if (token && i % kWindowPoll == 0 && token->is_cancelled()) return Err{SqlError::interrupted()};
  return {};
}

// A rows x width matrix of values, row by row.
struct ValueMatrix {
  std::size_t width = 0;
  std::vector<Value> cells;

  std::size_t rows() const noexcept { return row_count_; }
  // Sizes the matrix to rows x width NULLs; "window temporary size overflow"
  // when the product does not fit.
  Result<void, SqlError> reset(std::size_t rows, std::size_t width);
  std::span<const Value> row(std::size_t r) const {
    VIDU_ASSERT(r < rows(), "window row index out of bounds");
    return {cells.data() + r * width, width};
  }
  std::span<Value> row(std::size_t r) {
    VIDU_ASSERT(r < rows(), "window row index out of bounds");
    return {cells.data() + r * width, width};
  }

 private:
  std::size_t row_count_ = 0;
};

inline std::span<const Value> window_matrix_row(const ValueMatrix& m, std::size_t r) { return m.row(r); }

struct RowsFrame {
  std::optional<__int128> start;  // absent: UNBOUNDED PRECEDING; -n for n PRECEDING, 0 CURRENT ROW, +n FOLLOWING
  std::optional<__int128> end;    // absent: UNBOUNDED FOLLOWING
  bool sliding = false;           // start written as a PRECEDING bound and end as CURRENT ROW or FOLLOWING
                                  // (as written; the kernels no longer read it)
};
struct RangeFrame {
  bool start_unbounded = true;  // else CURRENT ROW
  bool end_unbounded = false;   // else CURRENT ROW
};
struct FrameNotUsed {};
using ResolvedFrame = std::variant<RowsFrame, RangeFrame, FrameNotUsed>;

// Whether a frame is the whole partition for every row.
bool frame_is_whole_partition(const ResolvedFrame& frame) noexcept;
// Whether peer groups are needed: a RANGE frame not unbounded at both ends.
bool frame_needs_peers(const ResolvedFrame& frame) noexcept;

// Inclusive positions of the first and last row of a position's peer group.
struct PeerGroup {
  std::size_t first = 0;
  std::size_t last = 0;
};

struct FrameRange {
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive
  friend bool operator==(const FrameRange&, const FrameRange&) = default;
};

FrameRange frame_bounds(const ResolvedFrame& frame, std::size_t p, std::size_t n, std::span<const PeerGroup> peers);

// Keys first .. first + count - 1 of one input row's key row.
inline std::span<const Value> key_slice(std::span<const std::vector<Value>> key_rows, RowIndex row,
                                        std::size_t first, std::size_t count) {
  VIDU_ASSERT(row < key_rows.size(), "window row index out of bounds");
  const std::vector<Value>& k = key_rows[row];
  VIDU_ASSERT(first <= k.size() && count <= k.size() - first, "window key index out of bounds");
  return std::span<const Value>(k).subspan(first, count);
}

// Equal when both hold the same number of values and each pair is equal
// (TEXT under the key's collation, BINARY past the list's end; others by the
// total value order).
bool order_keys_equal(std::span<const Value> a, std::span<const Value> b, std::span<const Collation> collations) noexcept;

// The peer groups of one partition: rows[p] is the input row at position p,
// key_rows[row] its key values, of which those from first_order_key on are
// the ORDER BY keys (none: one peer group holding the partition).
Result<std::vector<PeerGroup>, SqlError> compute_peer_groups(std::span<const RowIndex> rows,
                                                             std::span<const std::vector<Value>> key_rows,
                                                             std::size_t first_order_key,
                                                             std::span<const Collation> order_collations,
                                                             const CancelToken* token);

}  // namespace viduvurar::exec

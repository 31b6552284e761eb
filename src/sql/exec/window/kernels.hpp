// The window function kernels: for one call and one partition, the value of
// every row of the partition, written into the call's result column.
//
// Functions (upper-cased names): ROW_NUMBER, RANK, DENSE_RANK, NTILE, LAG,
// LEAD, FIRST_VALUE, LAST_VALUE, COUNT, SUM, AVG, MIN, MAX. The argument
// matrix holds each input row's argument values (argument 1 first); the key
// rows hold each input row's partition keys and then its ORDER BY keys.
//
// The frame-reading aggregates pick a strategy by frame: once per partition
// (whole-partition frames), a running extension (frames growing at the end),
// and for every other frame (each moves its start and end forward with the
// row: ROWS with constant offsets, RANGE from CURRENT ROW) a sliding window
// with exact removal, and a monotonic deque for MIN and MAX; recomputation
// per row where those cannot be exact. Every strategy gives what recomputing
// each frame gives: a REAL is never subtracted from a float total (the
// sliding strategy recomputes instead when more than one REAL is held), and
// the deque is used only where the value order is transitive over the
// partition.
//
// Every loop over positions tests the token before its first position and
// every 256th; a tripped token gives the interrupted error. The first error
// ends the call; rows not yet written keep NULL.
#pragma once

#include <deque>
#include <span>
#include <string_view>
#include <utility>

#include "sql/exec/window/frame.hpp"

namespace viduvurar::exec {

struct WindowPartition {
  std::span<const RowIndex> rows;                 // the input row at each position, in window order
  const ValueMatrix* args = nullptr;              // per input row: the call's argument values
  std::span<const std::vector<Value>> key_rows;   // per input row: partition keys, then ORDER BY keys
  std::size_t partition_keys = 0;
  std::size_t order_keys = 0;
  std::span<const Collation> order_collations;    // one per ORDER BY key
  std::span<const PeerGroup> peers;               // RANGE frames not unbounded at both ends
  Collation collation = Collation::Binary;        // MIN and MAX
  const CancelToken* token = nullptr;
};

// One column of the result matrix.
struct ResultColumn {
  ValueMatrix* matrix = nullptr;
  std::size_t column = 0;
  Value& at(RowIndex r) const { return matrix->row(r)[column]; }
};

// Whether the function reads its frame.
bool window_function_uses_frame(std::string_view upper_name) noexcept;

Result<void, SqlError> eval_window_partition(std::string_view upper_name, std::size_t arg_count,
                                             const ResolvedFrame& frame, const WindowPartition& part,
                                             const ResultColumn& out);

// COUNT, SUM and AVG over a frame.
struct WindowAccumulator {
  enum class Kind : std::uint8_t { Count, Sum, Avg };
  Kind kind = Kind::Count;
  bool count_star = false;
  std::uint64_t row_count = 0;
  __int128 integer_sum = 0;
  double real_total = 0.0;
  std::int64_t real_count = 0;
  std::int64_t count = 0;
};

WindowAccumulator accumulator_new(std::string_view upper_name, bool has_argument);
Result<void, SqlError> accumulator_add(WindowAccumulator& acc, std::span<const Value> args);
// False (nothing changed) when the row cannot be taken out exactly.
bool accumulator_remove(WindowAccumulator& acc, std::span<const Value> args);
Result<Value, SqlError> accumulator_finish(const WindowAccumulator& acc);

// MIN and MAX: the held value, replaced only by a strictly smaller / larger
// one, so the earliest of equal values stays.
struct MinMaxState {
  Value best;
  Collation collation = Collation::Binary;
  bool is_min = true;
};
void minmax_update(MinMaxState& state, const Value& v);

struct MinMaxDeque {
  std::deque<std::pair<std::size_t, Value>> entries;  // positions strictly increasing
  Collation collation = Collation::Binary;
  bool is_min = true;
};
void minmax_deque_push(MinMaxDeque& dq, std::size_t position, const Value& v);
void minmax_deque_pop_expired(MinMaxDeque& dq, std::size_t start);
Value minmax_deque_front(const MinMaxDeque& dq);
// False when the partition's first arguments hold a NaN, an ARRAY, or a REAL
// beside an INTEGER that has no exact REAL.
Result<bool, SqlError> minmax_deque_eligible(std::span<const RowIndex> rows, const ValueMatrix& args,
                                             const CancelToken* token);

}  // namespace viduvurar::exec

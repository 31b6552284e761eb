/*
 * Computes one window call over one partition. eval_window_partition picks a kernel by function
 * name; the kernel walks positions in window order, maps each through part.rows to an input row
 * and writes that row's result cell. Cells whose result is NULL are often skipped, so the column
 * must hold NULL before the call. The framed aggregates carry an accumulator or a MIN/MAX state
 * from row to row together with the previous frame's bounds, so positions have to be visited in
 * order.
 */
#include "sql/exec/window/kernels.hpp"

#include <algorithm>
#include <cmath>

#include "sql/eval/binary_ops.hpp"
#include "sql/exec/aggregate/aggregate_values.hpp"

namespace viduvurar::exec {

using sql::ValueTag;

// Functions not named here never look at the frame passed to eval_window_partition, which lets
// compute_window_column skip the peer groups for them.
bool window_function_uses_frame(std::string_view n) noexcept {
  return n == "SUM" || n == "AVG" || n == "MIN" || n == "MAX" || n == "COUNT" || n == "FIRST_VALUE" ||
         n == "LAST_VALUE";
}

// ---------------------------------------------------------------- accumulators

WindowAccumulator accumulator_new(std::string_view upper_name, bool has_argument) {
  // The kind starts as Count, and a name other than SUM and AVG leaves it so. Without an argument
  // there is no value to test for NULL, so every row counts.
  WindowAccumulator acc;
  if (upper_name == "SUM")
    acc.kind = WindowAccumulator::Kind::Sum;
  else if (upper_name == "AVG")
    acc.kind = WindowAccumulator::Kind::Avg;
  else
    acc.count_star = !has_argument;
  return acc;
}

// INTEGERs and REALs go to separate totals, so the INTEGER part stays exact and accumulator_remove
// can undo it. NULLs change nothing. SUM and AVG end with a type mismatch on a value that is not a
// number, while COUNT takes any type.
Result<void, SqlError> accumulator_add(WindowAccumulator& acc, std::span<const Value> args) {
  if (acc.kind == WindowAccumulator::Kind::Count) {
    if (acc.count_star || !args[0].is_null()) ++acc.row_count;
    return {};
  }
  const Value& v = args[0];
  switch (v.tag()) {
    case ValueTag::Null:
      return {};
    case ValueTag::Integer:
      // The 128-bit sum may leave the INTEGER range midway: the largest INTEGER, then 1, then -1
      // still ends at the exact total.
      acc.integer_sum += v.i64_unchecked();
      break;
    case ValueTag::Real:
      acc.real_total += v.real_unchecked();
      ++acc.real_count;
      break;
    default:
      return Err{SqlError::type_mismatch("numeric", eval::type_name(v))};
  }
  ++acc.count;
  return {};
}

bool accumulator_remove(WindowAccumulator& acc, std::span<const Value> args) {
  if (acc.kind == WindowAccumulator::Kind::Count) {
    if (acc.count_star || !args[0].is_null()) --acc.row_count;
    return true;
  }
  const Value& v = args[0];
  switch (v.tag()) {
    case ValueTag::Null:
      return true;
    case ValueTag::Integer:
      acc.integer_sum -= v.i64_unchecked();
      --acc.count;
      return true;
    case ValueTag::Real:
      // Taking out the only REAL held leaves exactly nothing, so the total is reset, not
      // subtracted from. With more REALs held a subtraction could lose digits: (1e16 + 1.0) - 1e16
      // gives 0, not 1. The false result makes sum_count_avg rebuild the frame.
      if (acc.real_count != 1) return false;
      acc.real_total = 0.0;
      acc.real_count = 0;
      --acc.count;
      return true;
    default:
      return false;  // never added: add refused it
  }
}

Result<Value, SqlError> accumulator_finish(const WindowAccumulator& acc) {
  switch (acc.kind) {
    case WindowAccumulator::Kind::Count:
      return Value::integer(static_cast<std::int64_t>(acc.row_count));
    case WindowAccumulator::Kind::Sum:
      // A frame that is empty or holds only NULLs gives NULL here and for AVG, but 0 for COUNT.
      if (acc.count == 0) return Value::null();
      // A single REAL makes the whole sum REAL: 1, 2 and 0.5 give 3.0 + 0.5 = 3.5.
      if (acc.real_count > 0) return Value::real(static_cast<double>(acc.integer_sum) + acc.real_total);
      return integer_sum_value(acc.integer_sum);
    case WindowAccumulator::Kind::Avg: {
      if (acc.count == 0) return Value::null();
      double total = static_cast<double>(acc.integer_sum);
      if (acc.real_count > 0) total += acc.real_total;
      return Value::real(total / static_cast<double>(acc.count));
    }
  }
  return Value::null();
}

// ---------------------------------------------------------------- MIN and MAX

void minmax_update(MinMaxState& state, const Value& v) {
  if (v.is_null()) return;
  if (state.best.is_null()) {
    state.best = v;
    return;
  }
  const std::weak_ordering c = compare_for_min_max(state.collation, v, state.best);
  if (state.is_min ? c < 0 : c > 0) state.best = v;
}

// Entries at the back that v strictly beats are dropped: they are older, so they leave the frame
// before v and can never be the answer again. Equal entries stay, which keeps the earliest of them
// nearest the front. For MIN, pushing 5, 3, 3, 4 leaves 3, 3, 4.
void minmax_deque_push(MinMaxDeque& dq, std::size_t position, const Value& v) {
  if (v.is_null()) return;
  while (!dq.entries.empty()) {
    const std::weak_ordering c = compare_for_min_max(dq.collation, v, dq.entries.back().second);
    if (!(dq.is_min ? c < 0 : c > 0)) break;
    dq.entries.pop_back();
  }
  dq.entries.emplace_back(position, v);
}

void minmax_deque_pop_expired(MinMaxDeque& dq, std::size_t start) {
  while (!dq.entries.empty() && dq.entries.front().first < start) dq.entries.pop_front();
}

// NULLs are never pushed, so an empty deque stands for a frame that is empty or all NULL.
Value minmax_deque_front(const MinMaxDeque& dq) { return dq.entries.empty() ? Value::null() : dq.entries.front().second; }

Result<bool, SqlError> minmax_deque_eligible(std::span<const RowIndex> rows, const ValueMatrix& args,
                                             const CancelToken* token) {
  bool real_seen = false, inexact_integer_seen = false;
  // Every INTEGER from -2^53 to 2^53 has an exact REAL; only larger magnitudes need the round trip
  // below.
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  for (std::size_t p = 0; p < rows.size(); ++p) {
    VIDU_TRY(window_poll(p, token));
    const Value& v = args.row(rows[p])[0];
    if (v.is(ValueTag::Array)) return false;
    if (v.is(ValueTag::Real)) {
      if (std::isnan(v.real_unchecked())) return false;
      real_seen = true;
    } else if (v.is(ValueTag::Integer)) {
      const std::int64_t i = v.i64_unchecked();
      if (i > kExact || i < -kExact) {
        const double d = static_cast<double>(i);
        // The largest INTEGER rounds up to 2^63 as a double, and casting that back would overflow,
        // so the range test must come first. 2^53 + 1 becomes 2^53 and fails the round trip; 2^53
        // + 2 passes.
        if (d >= 9223372036854775808.0 || static_cast<std::int64_t>(d) != i) inexact_integer_seen = true;
      }
    }
    // Either kind alone is acceptable. Two flags, tested after each value, catch the mix whichever
    // kind comes first.
    if (real_seen && inexact_integer_seen) return false;
  }
  return true;
}

// ---------------------------------------------------------------- kernels

namespace {

// p is a position in window order and i an argument index. The matrix is indexed by input row, so
// the lookup has to go through part.rows.
const Value& arg_at(const WindowPartition& part, std::size_t p, std::size_t i) {
  return part.args->row(part.rows[p])[i];
}
std::span<const Value> args_at(const WindowPartition& part, std::size_t p) { return part.args->row(part.rows[p]); }

std::span<const Value> order_keys_at(const WindowPartition& part, std::size_t p) {
  return key_slice(part.key_rows, part.rows[p], part.partition_keys, part.order_keys);
}

Result<void, SqlError> row_number(const WindowPartition& part, const ResultColumn& out) {
  for (std::size_t p = 0; p < part.rows.size(); ++p) {
    VIDU_TRY(window_poll(p, part.token));
    out.at(part.rows[p]) = Value::integer(static_cast<std::int64_t>(p + 1));
  }
  return {};
}

Result<void, SqlError> rank(const WindowPartition& part, const ResultColumn& out, bool dense) {
  if (part.order_keys == 0) return Err{SqlError::window_function_requires_order_by(dense ? "DENSE_RANK" : "RANK")};
  std::int64_t r = 1;
  for (std::size_t p = 0; p < part.rows.size(); ++p) {
    VIDU_TRY(window_poll(p, part.token));
    // A new peer group begins where the ORDER BY keys differ from the previous row's under their
    // collations. Keys 10, 10, 20 give RANK 1, 1, 3 and DENSE_RANK 1, 1, 2.
    if (p > 0 && !order_keys_equal(order_keys_at(part, p - 1), order_keys_at(part, p), part.order_collations))
      r = dense ? r + 1 : static_cast<std::int64_t>(p + 1);
    out.at(part.rows[p]) = Value::integer(r);
  }
  return {};
}

Result<void, SqlError> ntile(const WindowPartition& part, const ResultColumn& out) {
  const std::size_t n = part.rows.size();
  std::size_t s = 0;
  // The bucket count is the first non-NULL argument in window order. Rows before it keep NULL, and
  // arguments after it are not read.
  for (; s < n; ++s) {
    VIDU_TRY(window_poll(s, part.token));
    if (!arg_at(part, s, 0).is_null()) break;
  }
  if (s == n) return {};
  const Value& v = arg_at(part, s, 0);
  if (!v.is(ValueTag::Integer) || v.i64_unchecked() <= 0)
    return Err{SqlError::invalid_value("NTILE argument must be a positive integer")};
  // k is at least 1, because the argument is positive and a row was found, so the divisions below
  // are defined. Asking for more buckets than rows gives one row per bucket.
  const std::uint64_t k = std::min<std::uint64_t>(static_cast<std::uint64_t>(v.i64_unchecked()), n);
  const std::uint64_t q = n / k, rem = n % k;
  std::uint64_t bucket = 1, given = 0;
  for (std::size_t p = s; p < n; ++p) {
    VIDU_TRY(window_poll(p, part.token));
    out.at(part.rows[p]) = Value::integer(static_cast<std::int64_t>(bucket));
    ++given;
    // The first rem buckets take one extra row: 10 rows in 4 buckets give q = 2, rem = 2 and sizes
    // 3, 3, 2, 2.
    const std::uint64_t size = q + (bucket <= rem ? 1 : 0);
    if (given >= size && bucket < k) {
      ++bucket;
      given = 0;
    }
  }
  return {};
}

Result<void, SqlError> lag_lead(const WindowPartition& part, const ResultColumn& out, bool lead) {
  const std::size_t n = part.rows.size();
  for (std::size_t p = 0; p < n; ++p) {
    VIDU_TRY(window_poll(p, part.token));
    const std::span<const Value> a = args_at(part, p);
    // In 128 bits, no 64-bit offset can overflow when added to or subtracted from a position. A
    // negative offset turns the direction round: LAG by -1 reads the next row.
    __int128 offset = 1;
    if (a.size() >= 2) {
      // A NULL offset leaves the result NULL even when a default is given.
      if (a[1].is_null()) continue;
      if (!a[1].is(ValueTag::Integer)) return Err{SqlError::type_mismatch("INTEGER", eval::type_name(a[1]))};
      offset = a[1].i64_unchecked();
    }
    const __int128 target = lead ? static_cast<__int128>(p) + offset : static_cast<__int128>(p) - offset;
    Value& dst = out.at(part.rows[p]);
    // The default comes from the current row's arguments and is used only when the target falls
    // outside the partition; a NULL found at the target is kept as the result.
    if (target >= 0 && target < static_cast<__int128>(n))
      dst = arg_at(part, static_cast<std::size_t>(target), 0);
    else if (a.size() >= 3)
      dst = a[2];
  }
  return {};
}

Result<void, SqlError> first_last(const ResolvedFrame& frame, const WindowPartition& part, const ResultColumn& out,
                                  bool last) {
  const std::size_t n = part.rows.size();
  for (std::size_t p = 0; p < n; ++p) {
    VIDU_TRY(window_poll(p, part.token));
    const FrameRange f = frame_bounds(frame, p, n, part.peers);
    // An empty frame leaves NULL. Otherwise the end is exclusive, so the last row is end - 1, and
    // a NULL value there is returned, not skipped.
    if (f.start == f.end) continue;
    out.at(part.rows[p]) = arg_at(part, last ? f.end - 1 : f.start, 0);
  }
  return {};
}

// True for RANGE frames that end with the current row's peer group. Their start stays put or jumps
// to a new group, so no row has to be taken out singly.
bool running_range(const ResolvedFrame& frame) {
  const auto* g = std::get_if<RangeFrame>(&frame);
  return g && !g->end_unbounded;
}

Result<void, SqlError> sum_count_avg(std::string_view name, std::size_t arg_count, const ResolvedFrame& frame,
                                     const WindowPartition& part, const ResultColumn& out) {
  const std::size_t n = part.rows.size();
  const auto fresh = [&] { return accumulator_new(name, arg_count > 0); };
  const auto add_range = [&](WindowAccumulator& acc, std::size_t from, std::size_t to) -> Result<void, SqlError> {
    for (std::size_t q = from; q < to; ++q) VIDU_TRY(accumulator_add(acc, args_at(part, q)));
    return {};
  };
  // One value serves every row but is known only after the last add, hence two passes.
  if (frame_is_whole_partition(frame)) {
    WindowAccumulator acc = fresh();
    for (std::size_t p = 0; p < n; ++p) {
      VIDU_TRY(window_poll(p, part.token));
      VIDU_TRY(accumulator_add(acc, args_at(part, p)));
    }
    const Value result = VIDU_TRY(accumulator_finish(acc));
    for (std::size_t p = 0; p < n; ++p) {
      VIDU_TRY(window_poll(p, part.token));
      out.at(part.rows[p]) = result;
    }
    return {};
  }
  // Every other frame moves both ends forward with the row (ROWS offsets
  // are constants; a RANGE bound is the partition's end or the row's peer
  // group), so rows leave at the front and join at the end, each once.
  const bool running = running_range(frame);
  WindowAccumulator acc = fresh();
  std::size_t prev_start = 0, prev_end = 0;
  for (std::size_t p = 0; p < n; ++p) {
    VIDU_TRY(window_poll(p, part.token));
    const FrameRange f = frame_bounds(frame, p, n, part.peers);
    if (running) {
      std::size_t from = std::max(f.start, prev_end);
      // Peers share a frame. With RANGE CURRENT ROW to CURRENT ROW, keys 10, 10, 20 give frames
      // [0,2), [0,2), [2,3): the second row adds nothing, and the third starts afresh at 2.
      if (f.start != prev_start) {
        acc = fresh();
        from = f.start;
      }
      VIDU_TRY(add_range(acc, from, f.end));
    } else {
      bool exact = true;
      // Rows at or past prev_end were never added, so removal stops there. Sliding from [0,2) to
      // [1,3) over 1, 2, 3 takes out 1 and adds 3, giving 5.
      const std::size_t remove_to = std::min(f.start, prev_end);
      for (std::size_t q = prev_start; q < remove_to && exact; ++q) exact = accumulator_remove(acc, args_at(part, q));
      std::size_t from = std::max(f.start, prev_end);
      // A refused removal may follow others that succeeded, leaving the accumulator between two
      // frames. It is thrown away and the whole frame is added again.
      if (!exact) {
        acc = fresh();
        from = f.start;
      }
      VIDU_TRY(add_range(acc, from, f.end));
    }
    out.at(part.rows[p]) = VIDU_TRY(accumulator_finish(acc));
    prev_start = f.start;
    prev_end = f.end;
  }
  return {};
}

Value minmax_over(const WindowPartition& part, std::size_t from, std::size_t to, bool is_min) {
  MinMaxState st{Value::null(), part.collation, is_min};
  for (std::size_t q = from; q < to; ++q) minmax_update(st, arg_at(part, q, 0));
  return st.best;
}

Result<void, SqlError> min_max(const ResolvedFrame& frame, const WindowPartition& part, const ResultColumn& out,
                               bool is_min) {
  const std::size_t n = part.rows.size();
  if (frame_is_whole_partition(frame)) {
    MinMaxState st{Value::null(), part.collation, is_min};
    for (std::size_t p = 0; p < n; ++p) {
      VIDU_TRY(window_poll(p, part.token));
      minmax_update(st, arg_at(part, p, 0));
    }
    for (std::size_t p = 0; p < n; ++p) {
      VIDU_TRY(window_poll(p, part.token));
      out.at(part.rows[p]) = st.best;
    }
    return {};
  }
  const auto* rows_frame = std::get_if<RowsFrame>(&frame);
  // ROWS frames from UNBOUNDED PRECEDING count as running here, since their start never moves and
  // one best value is enough. In sum_count_avg they take the sliding path and simply have nothing
  // to remove.
  const bool running = (rows_frame && !rows_frame->start) || running_range(frame);
  // The other frames move both ends forward with the row (as in
  // sum_count_avg), which is all the deque needs.
  const bool deque = !running && VIDU_TRY(minmax_deque_eligible(part.rows, *part.args, part.token));
  MinMaxState st{Value::null(), part.collation, is_min};
  MinMaxDeque dq{{}, part.collation, is_min};
  std::size_t prev_start = 0, prev_end = 0;
  for (std::size_t p = 0; p < n; ++p) {
    VIDU_TRY(window_poll(p, part.token));
    const FrameRange f = frame_bounds(frame, p, n, part.peers);
    Value& dst = out.at(part.rows[p]);
    if (running) {
      std::size_t from = std::max(f.start, prev_end);
      // A best value cannot be undone, so a moved start clears it and reads the new frame from its
      // beginning.
      if (f.start != prev_start) {
        st.best = Value::null();
        from = f.start;
      }
      for (std::size_t q = from; q < f.end; ++q) minmax_update(st, arg_at(part, q, 0));
      dst = st.best;
    } else if (deque) {
      // MIN over 4, 2, 6 with frames [0,1), [0,2), [1,3) gives 4, 2, 2: the 2 evicts the 4, then
      // stays in front of the 6.
      for (std::size_t q = std::max(f.start, prev_end); q < f.end; ++q) minmax_deque_push(dq, q, arg_at(part, q, 0));
      minmax_deque_pop_expired(dq, f.start);
      dst = minmax_deque_front(dq);
    } else {
      // Rescanning costs the frame's width for each row, but it does not discard values on the
      // strength of earlier comparisons, which the deque may do only under a transitive order.
      dst = minmax_over(part, f.start, f.end, is_min);
    }
    prev_start = f.start;
    // This mark never moves back, so no position is pushed twice and the deque's positions keep
    // rising.
    prev_end = std::max(prev_end, f.end);
  }
  return {};
}

}  // namespace

Result<void, SqlError> eval_window_partition(std::string_view name, std::size_t arg_count, const ResolvedFrame& frame,
                                             const WindowPartition& part, const ResultColumn& out) {
  VIDU_ASSERT(part.args || arg_count == 0, "window call without its argument matrix");
  // Names are matched exactly and in upper case; anything else falls through to the unsupported
  // error.
  if (name == "ROW_NUMBER") return row_number(part, out);
  if (name == "RANK") return rank(part, out, false);
  if (name == "DENSE_RANK") return rank(part, out, true);
  if (name == "NTILE") return ntile(part, out);
  if (name == "LAG") return lag_lead(part, out, false);
  if (name == "LEAD") return lag_lead(part, out, true);
  if (name == "FIRST_VALUE") return first_last(frame, part, out, false);
  if (name == "LAST_VALUE") return first_last(frame, part, out, true);
  if (name == "COUNT" || name == "SUM" || name == "AVG") return sum_count_avg(name, arg_count, frame, part, out);
  if (name == "MIN") return min_max(frame, part, out, true);
  if (name == "MAX") return min_max(frame, part, out, false);
  return Err{SqlError::unsupported(std::string("window function: ") + std::string(name))};
}

}  // namespace viduvurar::exec

/*
 * Folds rows one at a time into per-aggregate running states and turns those states into result
 * values at the end. A stored row enters through update_group_aggregates, which finds each
 * aggregate's argument in the key, the record or a default and hands it to one of the two state
 * update functions; both go through fold_any, and SUM and AVG on to fold_numeric. States must be
 * initialised from their specs before the first fold and finished in select-list order, with
 * partial states merged in between where a scan is split. The optional deferred slots are shared
 * by folding and finishing: folding fills them, and finishing reports them.
 */
#include "sql/exec/select/fused_aggregates.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <type_traits>

#include "common/panic.hpp"
#include "sql/datetime/arith.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/eval/binary_ops.hpp"
#include "sql/exec/aggregate/aggregate_values.hpp"
#include "sql/types/compare.hpp"

namespace viduvurar::exec {

using sql::SqlError;
using sql::Value;
using sql::ValueTag;

namespace {

// One input of SUM or AVG, from a stored cell or a Value.
struct NumericInput {
  // The tag says which one of the fields below holds the input; the others keep their zero
  // defaults.
  ValueTag tag = ValueTag::Null;
  std::int64_t i = 0;
  double r = 0.0;
  sql::Interval iv{0, 0, 0};
};

// Each mode check runs before its state changes, so a refused value leaves the sums as they were.
// NULL returns before the mode is touched and so never decides it. The type name comes from a
// callable because only the error path needs it.
template <class Got>
Result<void, SqlError> fold_numeric(AggregateState& s, const NumericInput& in, Got&& got) {
  const bool avg = s.kind == AggregateKind::Avg;
  switch (in.tag) {
    case ValueTag::Null:
      return {};
    case ValueTag::Integer:
      if (s.interval) return Err{SqlError::type_mismatch("INTERVAL", "INTEGER")};
      if (avg) {
        s.real_sum += static_cast<double>(in.i);
        ++s.count;
      } else {
        // The wide sum lets intermediate totals leave the 64-bit range: 9223372036854775807, 1, -1
        // ends in range and finishes without an error.
        s.int_sum += in.i;
        s.empty = false;
      }
      return {};
    case ValueTag::Real:
      if (s.interval) return Err{SqlError::type_mismatch("INTERVAL", "REAL")};
      s.real_sum += in.r;
      if (avg) {
        ++s.count;
      } else {
        s.saw_real = true;
        s.empty = false;
      }
      return {};
    case ValueTag::Interval:
      if (avg) {
        // A non-zero count with the interval flag still unset means a number was folded earlier:
        // after AVG has taken 1, count is 1, and an INTERVAL is refused here. SUM has no count and
        // uses its empty flag for the same test.
        if (!s.interval && s.count != 0) return Err{SqlError::type_mismatch("numeric", "INTERVAL")};
        s.months_sum += in.iv.months;
        s.days_sum += in.iv.days;
        s.micros_sum += in.iv.micros;
        ++s.count;
      } else {
        if (!s.interval && !s.empty) return Err{SqlError::type_mismatch("numeric", "INTERVAL")};
        // A failing addition returns from here, before the empty and interval flags change.
        s.interval_sum = VIDU_TRY(sql::interval_add(s.interval_sum, in.iv));
        s.empty = false;
      }
      s.interval = true;
      return {};
    default:
      return Err{SqlError::type_mismatch(s.interval ? "INTERVAL" : "numeric", got())};
  }
}

// MIN / MAX: `v` replaces the current value only when strictly better.
bool better(const AggregateState& s, std::weak_ordering c) {
  return s.kind == AggregateKind::Min ? c < 0 : c > 0;
}

}  // namespace

// The spec's column is not carried over: a state does not know its argument, so callers must keep
// sources and states in the same order.
AggregateState fresh_aggregate_state(const AggregateSpec& spec) {
  AggregateState s;
  s.kind = spec.kind;
  s.collation = spec.collation;
  return s;
}

void append_aggregate_states(std::span<const AggregateSpec> specs, std::vector<AggregateState>& out) {
  for (const AggregateSpec& spec : specs) out.push_back(fresh_aggregate_state(spec));
}

std::vector<AggregateState> init_aggregate_states(std::span<const AggregateSpec> specs) {
  std::vector<AggregateState> out;
  out.reserve(specs.size());
  append_aggregate_states(specs, out);
  return out;
}

namespace {

// A tag other than the three below passes through without a payload; fold_numeric ignores it if
// NULL and otherwise refuses it by its tag alone.
NumericInput numeric_input(const sql::ValueRef& v) {
  NumericInput in;
  in.tag = v.tag();
  if (in.tag == ValueTag::Integer) in.i = v.i64();
  if (in.tag == ValueTag::Real) in.r = v.real();
  if (in.tag == ValueTag::Interval) in.iv = v.interval();
  return in;
}

NumericInput numeric_input(const Value& v) {
  NumericInput in;
  in.tag = v.tag();
  // The unchecked accessors here rely on the tag test in the same statement.
  if (in.tag == ValueTag::Integer) in.i = v.i64_unchecked();
  if (in.tag == ValueTag::Real) in.r = v.real_unchecked();
  if (in.tag == ValueTag::Interval) in.iv = v.interval_unchecked();
  return in;
}

// The fold of every kind; `got` names a value SUM / AVG refuse, `extreme`
// folds a non-NULL value into MIN / MAX.
template <class V, class Got, class Extreme>
Result<void, SqlError> fold_any(AggregateState& s, const V& v, Got&& got, Extreme&& extreme) {
  switch (s.kind) {
    case AggregateKind::CountStar:
      ++s.count;
      return {};
    case AggregateKind::Count:
      if (!v.is_null()) ++s.count;
      return {};
    case AggregateKind::Sum:
    case AggregateKind::Avg:
      return fold_numeric(s, numeric_input(v), got);
    case AggregateKind::Min:
    case AggregateKind::Max:
      // Skipping NULL leaves the current value unset when no other input comes, and finishing then
      // gives NULL.
      if (v.is_null()) return {};
      return extreme();
  }
  return {};
}

}  // namespace

Result<void, SqlError> aggregate_state_update(AggregateState& s, const sql::ValueRef& v) {
  return fold_any(s, v, [] { return std::string("non-numeric"); }, [&]() -> Result<void, SqlError> {
    // TEXT against TEXT compares in place; only a winner is copied out.
    if (s.current && v.tag() == ValueTag::Text && s.current->is(ValueTag::Text)) {
      // A first value, or a pair that is not TEXT on both sides, takes the general comparison
      // below instead.
      if (better(s, sql::compare_collated_text(s.collation, v.bytes(), s.current->bytes_unchecked())))
        s.current = Value::text(v.bytes());
      return {};
    }
    // The state outlives the row, so the candidate must own its data before it can be kept.
    // INTEGER is built directly and skips the conversion, which can fail.
    Value owned = v.tag() == ValueTag::Integer ? Value::integer(v.i64()) : VIDU_TRY(sql::to_owned_value(v));
    if (!s.current || better(s, compare_for_min_max(s.collation, owned, *s.current))) s.current = std::move(owned);
    return {};
  });
}

Result<void, SqlError> aggregate_state_update_value(AggregateState& s, const Value& v) {
  return fold_any(s, v, [&] { return eval::type_name(v); }, [&]() -> Result<void, SqlError> {
    // The value is copied only when it wins, so a losing row costs just the comparison.
    if (!s.current || better(s, compare_for_min_max(s.collation, v, *s.current))) s.current = v;
    return {};
  });
}

namespace {

inline constexpr std::size_t kOnePassPositions = 16;

// The cells one pass reads, left unconstructed until read_record_cells
// constructs the first positions.size() of them: clearing all sixteen per
// row cost more than reading the cells.
union OnePassCells {
  // The empty body is needed because the array's element type has a non-trivial default
  // constructor; it leaves every element unconstructed.
  OnePassCells() noexcept {}
  std::optional<sql::ValueRef> at[kOnePassPositions];
};
// No element is ever destroyed explicitly, and the union's implicit destructor would be deleted if
// the elements needed destruction.
static_assert(std::is_trivially_destructible_v<std::optional<sql::ValueRef>>);

// The cells at ascending `positions` of a record in one pass: a ValueRef
// (NULL included), or none when the record stores fewer positions. Each of
// out[0, positions.size()) is constructed here, whether or not it was.
Result<void, SqlError> read_record_cells(ByteView record, std::span<const std::size_t> positions,
                                         std::optional<sql::ValueRef>* out) {
  const sql::RecordHeader h = VIDU_TRY(sql::read_record_header(record));
  std::size_t pos = h.cells_offset;
  std::size_t want = 0;
  // Here p walks the record's positions and want the requested ones. With positions {1, 3} and a
  // record of three positions, 0 is stepped over, 1 is decoded, 2 is stepped over, and the request
  // for 3 is left to the loop at the end.
  for (std::size_t p = 0; p < h.count && want < positions.size(); ++p) {
    const bool null = sql::record_position_is_null(record, p);
    if (p == positions[want]) {
      if (null) {
        // A NULL position has no cell bytes, so pos stays where it is; advancing it would misread
        // every later cell.
        std::construct_at(out + want++, sql::ValueRef());
        continue;
      }
      const sql::Cell c = VIDU_TRY(sql::read_column_cell(record, pos, h.compact));
      std::construct_at(out + want++, VIDU_TRY(sql::cell_to_value(c.tag, c.payload)));
      pos = c.next;
      continue;
    }
    if (null) continue;
    const std::size_t next = sql::record_cell_after(record, pos, h.compact);
    // The skip reports failure only as 0, so the full reader is run at the same offset to supply
    // the error. This depends on the reader failing wherever the skip does.
    if (next == 0) return Err{sql::read_column_cell(record, pos, h.compact).error()};
    pos = next;
  }
  // Positions past the record's end become empty optionals, distinct from a stored NULL. Without
  // this the caller would read unconstructed memory.
  for (; want < positions.size(); ++want) std::construct_at(out + want);
  return {};
}

}  // namespace

// Sources reading record positions 5, 2, 5 give the list {2, 5} and the slots 1, 0, 1.
std::vector<std::size_t> record_positions_of(std::span<ArgumentSource> sources) {
  std::vector<std::size_t> positions;
  for (const ArgumentSource& s : sources)
    if (s.kind == ArgumentSource::Kind::Record) positions.push_back(s.index);
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  // With 17 or more distinct positions the slots stay unset, and the empty list makes
  // update_group_aggregates decode by index instead. The same limit keeps read_record_cells within
  // its fixed array.
  if (positions.size() > kOnePassPositions) return {};
  for (ArgumentSource& s : sources)
    if (s.kind == ArgumentSource::Kind::Record)
      s.slot = static_cast<std::size_t>(std::lower_bound(positions.begin(), positions.end(), s.index) -
                                        positions.begin());
  return positions;
}

// There must be a source for each state, and deferred must be empty or hold a slot per state. An
// error returned midway leaves the earlier states already folded with this row.
Result<void, SqlError> update_group_aggregates(const StoredRowArguments& args, ByteView key, ByteView record,
                                               std::span<AggregateState> states, DeferredErrors deferred) {
  std::optional<std::vector<Value>> key_values;  // decoded once, for keys of several columns
  std::optional<sql::ValueRef> cell;
  // This value matches no real position, so the first record argument is decoded rather than taken
  // from the unset cell.
  std::size_t cell_index = static_cast<std::size_t>(-1);
  OnePassCells one_pass;
  std::optional<sql::ValueRef>* const cells = one_pass.at;
  // Reading before the loop means a record that fails to decode is reported before any state has
  // changed.
  if (!args.positions.empty()) VIDU_TRY(read_record_cells(record, args.positions, cells));
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (!deferred.empty() && deferred[i]) continue;
    const ArgumentSource& src = args.sources[i];
    Result<void, SqlError> folded;
    switch (src.kind) {
      case ArgumentSource::Kind::None:
        if (states[i].kind == AggregateKind::CountStar) {
          ++states[i].count;
          continue;
        }
        // Any other kind without a source folds NULL, which leaves its state unchanged.
        folded = aggregate_state_update(states[i], sql::ValueRef());
        break;
      case ArgumentSource::Kind::Key: {
        std::int64_t n = 0;
        if (args.key_columns == 1 && src.index == 0) {
          if (key.empty() || key[0] != static_cast<std::uint8_t>(sql::KeyTag::Integer))
            return Err{SqlError::invalid_value("not an integer key")};
          // The first byte is the tag just checked, so decoding starts after it.
          n = VIDU_TRY(sql::decode_key_int(key.subspan(1))).value;
        } else {
          if (!key_values) key_values = VIDU_TRY(sql::decode_key_values(key, args.key_columns));
          if (src.index >= key_values->size() || !(*key_values)[src.index].is(ValueTag::Integer))
            return Err{SqlError::invalid_value("PK not integer")};
          n = (*key_values)[src.index].i64_unchecked();
        }
        folded = aggregate_state_update(states[i], sql::ValueRef::of_i64(ValueTag::Integer, n));
        break;
      }
      case ArgumentSource::Kind::Record: {
        // Aggregates over one column (SUM(a), MIN(a), MAX(a)) read its cell once.
        if (!args.positions.empty()) {
          cell = cells[src.slot];
        } else if (src.index != cell_index) {
          // Only the last decoded cell is remembered: SUM(a), MIN(a) decodes once, but SUM(a),
          // SUM(b), MIN(a) decodes a twice.
          cell = VIDU_TRY(sql::decode_column_at(record, src.index));
          cell_index = src.index;
        }
        // A state in interval mode must not take this shortcut, since fold_numeric has to report
        // the mismatch.
        if (cell && cell->tag() == ValueTag::Integer && states[i].kind == AggregateKind::Sum &&
            !states[i].interval) {
          // The usual SUM over an INTEGER column, folded as fold_numeric does.
          states[i].int_sum += cell->i64();
          states[i].empty = false;
          continue;
        }
        // A stored NULL is a present cell with the Null tag and is folded as NULL; the default
        // applies only when the record has no such position.
        if (cell) {
          folded = aggregate_state_update(states[i], *cell);
        } else if (i < args.defaults.size() && args.defaults[i]) {
          folded = aggregate_state_update_value(states[i], *args.defaults[i]);
        } else {
          folded = aggregate_state_update(states[i], sql::ValueRef());
        }
        break;
      }
    }
    if (!folded.ok()) VIDU_TRY(defer_error(std::move(folded), deferred, i));
  }
  return {};
}

// When deferring, success is returned so that the remaining aggregates still see the row, and an
// error already in the slot is overwritten.
Result<void, SqlError> defer_error(Result<void, SqlError> folded, DeferredErrors deferred, std::size_t i) {
  if (folded.ok()) return {};
  if (deferred.empty()) return folded;
  deferred[i] = std::move(folded).error();
  return {};
}

Result<Value, SqlError> aggregate_state_finish(const AggregateState& s) {
  switch (s.kind) {
    case AggregateKind::CountStar:
    case AggregateKind::Count:
      return Value::integer(static_cast<std::int64_t>(s.count));
    case AggregateKind::Sum:
      if (s.empty) return Value::null();
      if (s.interval) return Value::interval(s.interval_sum);
      // Both sums are needed because integers stay out of real_sum: 1, 2 and 0.5 leave 3 and 0.5,
      // giving 3.5.
      if (s.saw_real) return Value::real(static_cast<double>(s.int_sum) + s.real_sum);
      return integer_sum_value(s.int_sum);
    case AggregateKind::Avg: {
      if (s.count == 0) return Value::null();
      const double n = static_cast<double>(s.count);
      if (!s.interval) return Value::real(s.real_sum / n);
      const sql::Interval r = VIDU_TRY(sql::interval_fields_mul_div(
          static_cast<double>(s.months_sum), static_cast<double>(s.days_sum), static_cast<double>(s.micros_sum), n,
          true));
      return Value::interval(r);
    }
    case AggregateKind::Min:
    case AggregateKind::Max:
      return s.current ? *s.current : Value::null();
  }
  return Value::null();
}

Result<std::vector<Value>, SqlError> finish_group_states(std::span<const AggregateState> states,
                                                         std::span<const std::optional<SqlError>> deferred) {
  std::vector<Value> out;
  out.reserve(states.size());
  for (std::size_t i = 0; i < states.size(); ++i) {
    // The lowest index wins whatever the error's origin: an integer overflow found while finishing
    // state 0 is returned before a deferred error of state 1.
    if (!deferred.empty() && deferred[i]) return Err{*deferred[i]};
    out.push_back(VIDU_TRY(aggregate_state_finish(states[i])));
  }
  return out;
}

namespace {

template <class T>
T saturating_add(T a, T b) {
  T r{};
  // Signed addition overflows only when both operands have the same sign, so the sign of b gives
  // the direction. In 8 bits, 100 + 100 gives 127 and -100 + -100 gives -128.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  return r;
}

}  // namespace

void merge_aggregate_state(AggregateState& into, AggregateState&& other) {
  VIDU_ASSERT(into.kind == other.kind && into.kind != AggregateKind::Avg, "merge on non-parallel aggregate state");
  switch (into.kind) {
    case AggregateKind::CountStar:
    case AggregateKind::Count:
      into.count += other.count;
      return;
    case AggregateKind::Sum:
      into.int_sum += other.int_sum;
      into.real_sum += other.real_sum;
      // The sum stays empty, and so finishes as NULL, only if neither side had a non-NULL input.
      into.empty = into.empty && other.empty;
      into.saw_real = into.saw_real || other.saw_real;
      into.interval = into.interval || other.interval;
      into.interval_sum.months = saturating_add(into.interval_sum.months, other.interval_sum.months);
      into.interval_sum.days = saturating_add(into.interval_sum.days, other.interval_sum.days);
      into.interval_sum.micros = saturating_add(into.interval_sum.micros, other.interval_sum.micros);
      return;
    case AggregateKind::Avg:
      return;
    case AggregateKind::Min:
    case AggregateKind::Max:
      // The later chunk had no non-NULL value, so there is nothing to compare or move.
      if (!other.current) return;
      if (!into.current || better(into, compare_for_min_max(into.collation, *other.current, *into.current)))
        into.current = std::move(other.current);
      return;
  }
}

}  // namespace viduvurar::exec

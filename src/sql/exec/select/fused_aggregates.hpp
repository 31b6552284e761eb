// The running states of the fused aggregate scans: COUNT(*), COUNT, SUM,
// AVG, MIN and MAX folded one stored row at a time, without building value
// rows.
//
// A state is a fixed-size record, so one group's states (plan order) and a
// whole group table's states are contiguous vectors. Folding rules:
//   - COUNT(*) counts every row, COUNT every non-NULL argument;
//   - SUM and AVG ignore NULL; the first non-NULL input decides the mode for
//     good: INTEGER/REAL make the numeric mode, INTERVAL the interval mode.
//     A value of the other mode is a type mismatch naming the mode
//     ("numeric" or "INTERVAL") and the value's type; a value of any other
//     type read in place from a stored row reports "non-numeric", a Value
//     held elsewhere (a column DEFAULT, a decoded row) reports its type name
//     as the general aggregates do.
//   - numeric SUM adds INTEGERs exactly in 128 bits and checks the 64-bit
//     range only when finished ("integer overflow"); any REAL makes the result
//     REAL (integer sum as a double plus the REAL sum). AVG is REAL, or an
//     INTERVAL divided by the count.
//   - MIN and MAX keep the first of equal values; TEXT against TEXT compares
//     under the argument column's collation, everything else compare_values.
// Argument sources: none (COUNT(*)), a primary-key column (always INTEGER:
// a one-column key must open with the INTEGER key tag, "not an integer
// key"; a component of a longer key must be INTEGER, "PK not integer"), or
// a record cell, with the column DEFAULT (or NULL) for records that predate
// the column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/error.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::exec {

enum class AggregateKind : std::uint8_t { CountStar = 0, Count = 1, Sum = 2, Avg = 3, Min = 4, Max = 5 };

struct AggregateState {
  AggregateKind kind = AggregateKind::CountStar;
  sql::Collation collation = sql::Collation::Binary;  // MIN, MAX
  bool empty = true;                                  // SUM: no non-NULL input yet
  bool saw_real = false;                              // SUM
  bool interval = false;                              // SUM, AVG
  std::uint64_t count = 0;                            // COUNT(*), COUNT, AVG
  __int128 int_sum = 0;                               // SUM
  double real_sum = 0.0;                              // SUM, AVG
  sql::Interval interval_sum{0, 0, 0};                // SUM
  std::int64_t months_sum = 0;                        // AVG
  std::int64_t days_sum = 0;                          // AVG
  __int128 micros_sum = 0;                            // AVG
  std::optional<sql::Value> current;                  // MIN, MAX
};

struct AggregateSpec {
  AggregateKind kind = AggregateKind::CountStar;
  sql::Collation collation = sql::Collation::Binary;
  std::uint16_t column = 0;  // logical position of the argument; unused for COUNT(*)
};

struct ArgumentSource {
  enum class Kind : std::uint8_t { None, Key, Record };
  Kind kind = Kind::None;
  std::size_t index = 0;  // key component, or physical record position
  std::size_t slot = 0;   // Record: its place in the ascending record positions read per row
};

// The stored-row inputs of update_group_aggregates, shared by every row.
// `positions`: the distinct record positions of the Record sources,
// ascending (record_positions_of), read in one pass over each record; empty
// to read each argument on its own.
struct StoredRowArguments {
  std::span<const ArgumentSource> sources;
  std::span<const std::optional<sql::Value>> defaults;  // per aggregate, for Record sources
  std::size_t key_columns = 0;
  std::span<const std::size_t> positions = {};
};

// The ascending distinct record positions of `sources`; sets each Record
// source's slot. Empty when more positions are read than one pass keeps.
std::vector<std::size_t> record_positions_of(std::span<ArgumentSource> sources);

// The state of `spec` before any row.
AggregateState fresh_aggregate_state(const AggregateSpec& spec);
std::vector<AggregateState> init_aggregate_states(std::span<const AggregateSpec> specs);
// Appends one fresh state per spec.
void append_aggregate_states(std::span<const AggregateSpec> specs, std::vector<AggregateState>& out);

// One slot per state: the first error an aggregate met, after which it folds
// nothing more while the others go on; finishing then reports the error of
// the first failed aggregate in select-list order, so the error is the one
// the general path, which computes aggregate after aggregate, reports.
using DeferredErrors = std::span<std::optional<sql::SqlError>>;

// Folds one stored row into `states` (one per source). Decoding errors are
// the result at once; a fold error too without `deferred`, else it goes to
// the aggregate's slot.
Result<void, sql::SqlError> update_group_aggregates(const StoredRowArguments& args, ByteView key, ByteView record,
                                                    std::span<AggregateState> states, DeferredErrors deferred = {});
// The fold result `folded` of state i, kept in its slot when deferring.
Result<void, sql::SqlError> defer_error(Result<void, sql::SqlError> folded, DeferredErrors deferred, std::size_t i);
Result<void, sql::SqlError> aggregate_state_update(AggregateState& state, const sql::ValueRef& v);
Result<void, sql::SqlError> aggregate_state_update_value(AggregateState& state, const sql::Value& v);
Result<sql::Value, sql::SqlError> aggregate_state_finish(const AggregateState& state);
// Finishes in order; a deferred error of a state is returned in its place.
Result<std::vector<sql::Value>, sql::SqlError> finish_group_states(
    std::span<const AggregateState> states, std::span<const std::optional<sql::SqlError>> deferred = {});

// Folds `other` (a later chunk's state of the same kind, never AVG) into
// `into`; ties keep `into`'s value.
void merge_aggregate_state(AggregateState& into, AggregateState&& other);

}  // namespace viduvurar::exec

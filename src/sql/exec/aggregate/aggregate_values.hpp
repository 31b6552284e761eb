// The arithmetic of the plain aggregates over a group's argument values:
// COUNT, SUM, AVG, MIN and MAX, with the DISTINCT reduction and the key form
// under which DISTINCT and grouping compare values.
//
// Every routine walks a list of already evaluated values (NULLs included, in
// group row order) and keeps no state beyond its call.
//
// Rules:
//   - COUNT counts non-NULL values; SUM, AVG, MIN and MAX of no non-NULL
//     value are NULL.
//   - SUM and AVG work in interval mode when the first non-NULL value is an
//     INTERVAL, else in numeric mode. Numeric SUM adds INTEGERs exactly in 128
//     bits and checks only the final sum against the 64-bit range; any REAL
//     makes the result REAL. AVG is always REAL in numeric mode. A value of
//     the wrong kind is a type mismatch naming "numeric" or "INTERVAL".
//   - MIN and MAX keep the first of equal values (a later value wins only
//     when strictly smaller / larger); TEXT pairs compare under the
//     argument's collation, everything else by compare_values.
//   - The token is tested before the first value and every 256th; a tripped
//     token gives the interrupted error.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/types/value.hpp"
#include "sql/types/value_set.hpp"

namespace viduvurar::exec {

using sql::Collation;
using sql::SqlError;
using sql::Value;
using AggResult = Result<Value, SqlError>;

inline constexpr std::size_t kAggregatePoll = 256;

// The interrupted error when `i` is a polling point and the token is tripped.
inline Result<void, SqlError> poll_at(std::size_t i, const CancelToken* token) {
  if (token && i % kAggregatePoll == 0 && token->is_cancelled()) return Err{SqlError::interrupted()};
  return {};
}

using eval::normalize_key_value;

// Inserts a normalised key; true when an equal key was already present (the
// new key is then dropped).
inline bool value_set_insert(sql::ValueSet& set, Value key) { return !set.insert(std::move(key)); }

// The first occurrence of every distinct value (under the collation's key
// form), in first-seen order; the kept values are the originals.
Result<std::vector<Value>, SqlError> distinct_values(std::vector<Value> values, Collation collation,
                                                     const CancelToken* token);

std::weak_ordering compare_for_min_max(Collation collation, const Value& a, const Value& b) noexcept;

Result<bool, SqlError> first_non_null_is_interval(std::span<const Value> values, const CancelToken* token);

AggResult aggregate_count(std::span<const Value> values, const CancelToken* token);
AggResult aggregate_sum(std::span<const Value> values, const CancelToken* token);
AggResult aggregate_avg(std::span<const Value> values, const CancelToken* token);
AggResult aggregate_min_max(std::span<const Value> values, bool is_min, Collation collation,
                            const CancelToken* token);

// A 128-bit integer sum as an INTEGER, or "integer overflow".
AggResult integer_sum_value(__int128 sum);

}  // namespace viduvurar::exec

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
// -infinity). The bounds of one REAL column therefore narrow a walk only
// together with a strict one, which keeps NaNs out of the result; alone, <=
// and >= bounds are no range (real_bounds_miss_nan).
#pragma once

#include <optional>
#include <vector>

#include "sql/plan/access_path.hpp"

namespace viduvurar::plan {

// The bound (op, value) on a column of type `column`, converted; nothing when
// the value cannot bound such a column exactly.
std::optional<KeyBound> coerce_key_bound(sql::DataType column, BinOp op, const Value& value);

// Whether `bounds` (converted, on one key column of type `column`) would miss
// rows they admit: REAL bounds that are all <= or >=, which every NaN passes
// from outside the key range. Such bounds are no range: a primary-key range
// is not taken, an index path keeps its equality prefix without them.
bool real_bounds_miss_nan(sql::DataType column, const std::vector<KeyBound>& bounds) noexcept;

}  // namespace viduvurar::plan

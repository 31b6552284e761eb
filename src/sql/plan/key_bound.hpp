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
#pragma once

#include <optional>

#include "sql/plan/access_path.hpp"

namespace viduvurar::plan {

// The bound (op, value) on a column of type `column`, converted; nothing when
// the value cannot bound such a column exactly.
std::optional<KeyBound> coerce_key_bound(sql::DataType column, BinOp op, const Value& value);

}  // namespace viduvurar::plan

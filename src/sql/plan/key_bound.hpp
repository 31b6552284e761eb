// Converting a constant to the type of the key column it bounds, so that it
// can be encoded into a seek key and compared with stored keys.
//
// The conversion is exact: a bound either describes the same set of keys as
// the comparison it came from, or there is no bound (the caller then does not
// use the conjunct for the path). INTEGER keys take REAL bounds rounded the
// way that keeps the set (x > 2.5 becomes x >= 3); REAL keys take zero bounds
// with the sign that admits both zeros, because -0.0 and +0.0 are equal values
// but different keys. REAL keys take no <= or >= bound: a NaN is equal to every
// number in the value order, so it passes every inclusive comparison, while
// its keys lie outside every finite range (a NaN with the sign bit clear sorts
// above +infinity, one with it set below -infinity); < and > fail for a NaN,
// so strict bounds describe their set exactly. VECTOR keys take only
// equality: their bytes do not sort like the values.
#pragma once

#include <optional>

#include "sql/plan/access_path.hpp"

namespace viduvurar::plan {

// The bound (op, value) on a column of type `column`, converted; nothing when
// the value cannot bound such a column exactly.
std::optional<KeyBound> coerce_key_bound(sql::DataType column, BinOp op, const Value& value);

// Whether `op` on a key column of type `column` can never be a bound because
// a value the column may hold passes it outside every key range (<= and >=
// on REAL). An index path leaves such a conjunct to the filter and keeps the
// rest of its range; it is no reason to give up the index.
bool comparison_unbounded_by_keys(sql::DataType column, BinOp op) noexcept;

}  // namespace viduvurar::plan

// LIKE: value [NOT] LIKE pattern [ESCAPE e], matched over Unicode scalar
// values with ASCII-only case folding ("%" any run, "_" one character).
// Collations do not apply. One pass with a single backtrack point (the most
// recent "%"), so the work is at most proportional to the two lengths'
// product; patterns are limited to 10,000 bytes.
//
// An escape character protects the character after it; an escape character
// that ends the pattern is an ordinary pattern character. After the text is
// consumed, only unprotected "%" may remain in the pattern for a match.
#pragma once

#include <optional>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::eval {

inline constexpr std::size_t kMaxLikePatternBytes = 10'000;

Result<sql::Value, sql::SqlError> eval_like(const sql::Value& value, const sql::Value& pattern,
                                            const sql::Value* escape, bool negated);

}  // namespace viduvurar::eval
